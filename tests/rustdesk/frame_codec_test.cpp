#include "rustdesk/frame_codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace tessery::rustdesk {
namespace {

// Runs one awaitable on `io`, whose sockets it uses, to completion.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  io.restart();
  io.run();
  return std::move(*result);
}

Bytes hex_bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(FrameCodec, HeaderSizeSwitchesAtEachBoundary) {
  struct Case {
    std::size_t length;
    Bytes header;
  };
  const Case cases[] = {
      {0, hex_bytes({0x00})},
      {1, hex_bytes({0x04})},
      {63, hex_bytes({0xFC})},
      {64, hex_bytes({0x01, 0x01})},
      {300, hex_bytes({0xB1, 0x04})},
      {16383, hex_bytes({0xFD, 0xFF})},
      {16384, hex_bytes({0x02, 0x00, 0x01})},
      {4194303, hex_bytes({0xFE, 0xFF, 0xFF})},
      {4194304, hex_bytes({0x03, 0x00, 0x00, 0x01})},
  };
  for (const auto& c : cases) {
    Bytes body(c.length, 0xAB);
    auto frame = encode_frame(body);
    ASSERT_TRUE(frame) << c.length;
    ASSERT_EQ(frame->size(), c.header.size() + c.length);
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + static_cast<long>(c.header.size())), c.header)
        << c.length;
    auto header = parse_frame_header(*frame);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->header_size, c.header.size());
    EXPECT_EQ(header->body_size, c.length);
  }
  // The largest body has the all-ones header; it is only parsed here, never allocated.
  auto largest = parse_frame_header(hex_bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->body_size, kMaxFrameBody);
}

TEST(FrameCodec, OversizedBodyIsRefusedAndLeavesTheBufferAlone) {
  Bytes small(8, 1);
  // Only the length is looked at before the refusal; the bytes behind the span are never read.
  std::span<const std::uint8_t> huge(small.data(), kMaxFrameBody + 1);
  auto frame = encode_frame(huge);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), FrameErrc::too_large);
  EXPECT_EQ(frame.error().message(), "Message too large");
  Bytes buffer = {9, 9};
  EXPECT_EQ(encode_frame_into(huge, buffer), FrameErrc::too_large);
  EXPECT_EQ(buffer, (Bytes{9, 9}));
}

TEST(FrameDecoder, ReadsAnyHeaderFormAndAnyChunking) {
  Bytes stream = hex_bytes({0x03, 0x00, 0x00, 0x00,  // empty body in the 4-byte form
                            0x05, 0x00, 0x7A,        // one byte in the 2-byte form
                            0x08, 0x01, 0x02});      // two bytes, minimal
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, stream.size()}) {
    FrameDecoder decoder;
    std::vector<Bytes> bodies;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      decoder.feed({stream.data() + at, std::min(chunk, stream.size() - at)});
      while (true) {
        auto next = decoder.next();
        ASSERT_TRUE(next);
        if (!*next) break;
        bodies.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(bodies.size(), 3u) << chunk;
    EXPECT_TRUE(bodies[0].empty());
    EXPECT_EQ(bodies[1], Bytes{0x7A});
    EXPECT_EQ(bodies[2], (Bytes{0x01, 0x02}));
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(FrameDecoder, RefusesAnnouncedLengthAboveItsLimit) {
  FrameDecoder decoder(1024);
  decoder.feed(hex_bytes({0x02, 0x00, 0x01}));  // 16384 bytes announced
  auto next = decoder.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), FrameErrc::over_limit);
}

class FrameStream : public ::testing::Test {
 protected:
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  asio::ip::tcp::socket reader{io}, writer{io};

  void SetUp() override { connect_pair(); }
  void connect_pair() {
    reader = asio::ip::tcp::socket(io);
    writer = asio::ip::tcp::socket(io);
    writer.connect(acceptor.local_endpoint());  // completes from the backlog
    acceptor.accept(reader);
  }
  void send_raw(const Bytes& bytes) { asio::write(writer, asio::buffer(bytes)); }
};

TEST_F(FrameStream, TwoFramesInOneWriteArriveWhole) {
  Bytes wire;
  ASSERT_FALSE(encode_frame_into(Bytes(100, 7), wire));
  ASSERT_FALSE(encode_frame_into(Bytes(70000, 8), wire));
  send_raw(wire);
  auto first = run_on(io, read_frame(reader, kMaxFrameBody));
  auto second = run_on(io, read_frame(reader, kMaxFrameBody));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, Bytes(100, 7));
  EXPECT_EQ(*second, Bytes(70000, 8));
}

TEST_F(FrameStream, StreamEndingInsideAFrameIsEarlyEof) {
  const Bytes truncated[] = {hex_bytes({0x01}), hex_bytes({0x02, 0x00}), hex_bytes({0x03}),
                             hex_bytes({0x08, 0x01})};
  for (const auto& bytes : truncated) {
    connect_pair();
    send_raw(bytes);
    writer.close();
    auto frame = run_on(io, read_frame(reader, kMaxFrameBody));
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), FrameErrc::early_eof);
  }
}

TEST_F(FrameStream, AnnouncedLengthAboveTheLimitFailsBeforeTheBody) {
  send_raw(hex_bytes({0x03, 0x00, 0x00, 0x40}));  // 256 MiB announced, nothing follows
  auto frame = run_on(io, read_frame(reader, 4 * 1024 * 1024));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), FrameErrc::over_limit);
}

// What an unfinished body holds is charged to the budget as it grows: a frame that fits passes,
// one that outgrows the budget fails, and both give back what they took when they end. A small
// frame is read even while others hold the whole budget.
TEST_F(FrameStream, UnfinishedBodiesAreChargedToTheBudget) {
  FrameBudget budget{100 * 1024};
  Bytes wire;
  ASSERT_FALSE(encode_frame_into(Bytes(60 * 1024, 3), wire));
  send_raw(wire);
  auto fits = run_on(io, read_frame(reader, kMaxFrameBody, &budget));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 60u * 1024);
  EXPECT_EQ(budget.used(), 0u);

  Bytes big;
  ASSERT_FALSE(encode_frame_into(Bytes(150 * 1024, 4), big));
  std::thread sender{[&] {
    boost::system::error_code ignored;
    asio::write(writer, asio::buffer(big), ignored);  // the rest stays unread
  }};
  auto over = run_on(io, read_frame(reader, kMaxFrameBody, &budget));
  reader.close();
  sender.join();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), FrameErrc::over_limit);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(budget.take(100 * 1024));
  EXPECT_FALSE(budget.take(1));

  connect_pair();
  Bytes small;
  ASSERT_FALSE(encode_frame_into(Bytes(2000, 5), small));
  send_raw(small);
  auto read = run_on(io, read_frame(reader, kMaxFrameBody, &budget));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->size(), 2000u);
}

TEST_F(FrameStream, WriteFramedMessageReusesTheBuffer) {
  Bytes buffer;
  buffer.reserve(4096);
  auto capacity = buffer.capacity();
  auto ec = run_on(io, write_framed_message(writer, Bytes(300, 1), buffer));
  ASSERT_FALSE(ec);
  EXPECT_EQ(buffer.capacity(), capacity);
  EXPECT_EQ(buffer.size(), 302u);
  auto frame = run_on(io, read_frame(reader, kMaxFrameBody));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 300u);
}

}  // namespace
}  // namespace tessery::rustdesk
