#include "hid/backend.hpp"

namespace tessery::hid {

Result<void> HidBackend::send_consumer(ConsumerEvent) {
  return fail(AppError::bad_request("Consumer control not supported by this backend"));
}

}  // namespace tessery::hid
