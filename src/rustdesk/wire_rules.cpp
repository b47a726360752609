#include "rustdesk/wire_rules.hpp"

#include <google/protobuf/stubs/common.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

namespace tessery::rustdesk::wire {

// Generated from the .proto files: their FileDescriptorSet.
std::span<const std::uint8_t> schema_bytes();

enum class Kind : std::uint8_t { other, int32, uint32, sint32, string, message };

struct Field {
  Kind kind = Kind::other;
  std::uint8_t wire_type = 0;
  bool repeated = false;
  int one_of = -1;  // the index of its one-of in the message; -1 outside one
  std::string type_name;
  const Type* type = nullptr;  // of a message field
};

struct Type {
  std::unordered_map<std::uint32_t, Field> fields;
};

namespace {

constexpr int kMaxDepth = 100;

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;

  bool done() const { return at >= bytes.size(); }
  // At most `max_bytes` bytes; the tenth of a 64-bit varint holds one bit only.
  std::optional<std::uint64_t> varint(std::size_t max_bytes = 10) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < max_bytes; ++i) {
      if (at >= bytes.size()) return std::nullopt;
      auto b = bytes[at++];
      if (i == 9 && b > 1) return std::nullopt;
      value |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
  }
  std::optional<std::uint32_t> varint32() {
    auto v = varint(5);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (bytes.size() - at < n) return std::nullopt;
    auto out = bytes.subspan(at, n);
    at += n;
    return out;
  }
  std::optional<std::span<const std::uint8_t>> delimited() {
    auto n = varint();
    if (!n || *n > bytes.size() - at) return std::nullopt;
    return take(static_cast<std::size_t>(*n));
  }
};

struct Tag {
  std::uint32_t number;
  std::uint8_t wire_type;
};

std::optional<Tag> read_tag(Reader& r) {
  auto tag = r.varint();
  if (!tag || *tag > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return Tag{static_cast<std::uint32_t>(*tag >> 3), static_cast<std::uint8_t>(*tag & 7)};
}

bool skip_value(Reader& r, std::uint8_t wire_type, int depth);

// A group is skipped field by field up to the next end-group tag, whatever its number.
bool skip_group(Reader& r, int depth) {
  if (depth > kMaxDepth) return false;
  while (!r.done()) {
    auto tag = read_tag(r);
    if (!tag || tag->number == 0) return false;
    if (tag->wire_type == 4) return true;
    if (!skip_value(r, tag->wire_type, depth)) return false;
  }
  return false;
}

bool skip_value(Reader& r, std::uint8_t wire_type, int depth) {
  switch (wire_type) {
    case 0:
      return r.varint().has_value();
    case 1:
      return r.take(8).has_value();
    case 2:
      return r.delimited().has_value();
    case 3:
      return skip_group(r, depth + 1);
    case 5:
      return r.take(4).has_value();
    default:
      return false;
  }
}

// --- The schema, read from the descriptor set ---

// Calls `each(number, wire_type, varint value, payload)` for every field of a well-formed message.
template <class F>
void for_each_field(std::span<const std::uint8_t> bytes, F&& each) {
  Reader r{bytes};
  while (!r.done()) {
    auto tag = read_tag(r);
    if (!tag) return;
    std::uint64_t value = 0;
    std::span<const std::uint8_t> payload;
    if (tag->wire_type == 0) {
      auto v = r.varint();
      if (!v) return;
      value = *v;
    } else if (tag->wire_type == 2) {
      auto p = r.delimited();
      if (!p) return;
      payload = *p;
    } else if (!skip_value(r, tag->wire_type, 0)) {
      return;
    }
    each(tag->number, tag->wire_type, value, payload);
  }
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// FieldDescriptorProto.Type numbers.
Field field_of(std::uint64_t type) {
  Field f;
  switch (type) {
    case 5:   // int32
    case 14:  // enum
      f.kind = Kind::int32;
      break;
    case 13:
      f.kind = Kind::uint32;
      break;
    case 17:
      f.kind = Kind::sint32;
      break;
    case 9:
      f.kind = Kind::string;
      break;
    case 11:
      f.kind = Kind::message;
      break;
    default:
      break;
  }
  switch (type) {
    case 1:   // double
    case 6:   // fixed64
    case 16:  // sfixed64
      f.wire_type = 1;
      break;
    case 2:   // float
    case 7:   // fixed32
    case 15:  // sfixed32
      f.wire_type = 5;
      break;
    case 9:   // string
    case 11:  // message
    case 12:  // bytes
      f.wire_type = 2;
      break;
    case 10:  // group
      f.wire_type = 3;
      break;
    default:
      f.wire_type = 0;
  }
  return f;
}

class Schema {
 public:
  Schema() {
    for_each_field(schema_bytes(), [&](std::uint32_t number, std::uint8_t, std::uint64_t,
                                       std::span<const std::uint8_t> file) {
      if (number == 1) add_file(file);
    });
    for (auto& [name, type] : types_)
      for (auto& [number, field] : type->fields)
        if (field.kind == Kind::message) {
          auto it = types_.find(field.type_name);
          if (it != types_.end())
            field.type = it->second.get();
          else
            field.kind = Kind::other;
        }
  }

  const Type* find(std::string_view name) const {
    auto it = types_.find(std::string{name});
    return it == types_.end() ? nullptr : it->second.get();
  }

 private:
  void add_file(std::span<const std::uint8_t> file) {
    std::string package;
    std::vector<std::span<const std::uint8_t>> messages;
    for_each_field(file, [&](std::uint32_t number, std::uint8_t, std::uint64_t,
                             std::span<const std::uint8_t> payload) {
      if (number == 2) package = text_of(payload);
      if (number == 4) messages.push_back(payload);
    });
    for (auto message : messages) add_message(message, package);
  }

  void add_message(std::span<const std::uint8_t> message, const std::string& scope) {
    std::string name;
    std::vector<std::span<const std::uint8_t>> fields, nested;
    for_each_field(message, [&](std::uint32_t number, std::uint8_t, std::uint64_t,
                                std::span<const std::uint8_t> payload) {
      if (number == 1) name = text_of(payload);
      if (number == 2) fields.push_back(payload);
      if (number == 3) nested.push_back(payload);
    });
    auto full = scope.empty() ? name : scope + "." + name;
    auto type = std::make_unique<Type>();
    for (auto field : fields) {
      std::uint64_t number = 0, label = 0, kind = 0;
      std::optional<std::uint64_t> one_of;
      bool synthetic = false;
      std::string type_name;
      for_each_field(field, [&](std::uint32_t n, std::uint8_t, std::uint64_t value,
                                std::span<const std::uint8_t> payload) {
        if (n == 3) number = value;
        if (n == 4) label = value;
        if (n == 5) kind = value;
        if (n == 6) type_name = text_of(payload);
        if (n == 9) one_of = value;
        if (n == 17) synthetic = value != 0;  // proto3 "optional": no one-of of ours
      });
      auto f = field_of(kind);
      f.repeated = label == 3;
      if (one_of && !synthetic) f.one_of = static_cast<int>(*one_of);
      if (type_name.starts_with('.')) type_name.erase(0, 1);
      f.type_name = std::move(type_name);
      type->fields.emplace(static_cast<std::uint32_t>(number), std::move(f));
    }
    types_.emplace(full, std::move(type));
    for (auto inner : nested) add_message(inner, full);
  }

  std::unordered_map<std::string, std::unique_ptr<Type>> types_;
};

const Schema& schema() {
  static const Schema instance;
  return instance;
}

// --- Decoding ---

using Normalized = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;

std::unexpected<std::string> broken(const char* what) { return std::unexpected(std::string{what}); }

bool value_fits(Reader& r, Kind kind) {
  switch (kind) {
    case Kind::int32: {
      auto v = r.varint();
      if (!v) return false;
      auto s = static_cast<std::int64_t>(*v);
      return s >= std::numeric_limits<std::int32_t>::min() &&
             s <= std::numeric_limits<std::int32_t>::max();
    }
    case Kind::uint32:
    case Kind::sint32:
      return r.varint32().has_value();
    default:
      return r.varint().has_value();
  }
}

struct Segment {
  std::size_t begin = 0, tag_end = 0, end = 0;
  std::uint32_t number = 0;
  std::uint8_t wire_type = 0;
  bool unknown = false;
  int one_of = -1;
  bool singular_message = false;
  std::optional<std::vector<std::uint8_t>> nested;  // the payload, rewritten
};

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Within one field number the unknown values go fixed32, fixed64, varint, length-delimited.
int unknown_rank(const Segment& s) {
  switch (s.wire_type) {
    case 5:
      return 0;
    case 1:
      return 1;
    case 0:
      return 2;
    default:
      return 3;
  }
}

bool unknown_before(const Segment& a, const Segment& b) {
  if (a.number != b.number) return a.number < b.number;
  return unknown_rank(a) < unknown_rank(b);
}

bool valid_utf8(std::span<const std::uint8_t> text) {
  return google::protobuf::internal::IsStructurallyValidUTF8(
      reinterpret_cast<const char*>(text.data()), static_cast<int>(text.size()));
}

Normalized check(const Type& type, std::span<const std::uint8_t> bytes, int depth) {
  if (depth > kMaxDepth) return broken("nested too deep");
  Reader r{bytes};
  std::vector<Segment> segments;
  std::vector<bool> dropped;
  bool rewrite = false;
  while (!r.done()) {
    Segment s;
    s.begin = r.at;
    auto tag = read_tag(r);
    if (!tag || tag->number == 0 || tag->wire_type == 4 || tag->wire_type > 5)
      return broken("incorrect tag");
    s.number = tag->number;
    s.wire_type = tag->wire_type;
    s.tag_end = r.at;
    auto it = type.fields.find(tag->number);
    const Field* field = it == type.fields.end() ? nullptr : &it->second;
    bool packed = field && field->repeated && field->wire_type == 0 && tag->wire_type == 2;
    bool known = field && tag->wire_type != 3 && (tag->wire_type == field->wire_type || packed);
    if (known && tag->wire_type == 0) {
      if (!value_fits(r, field->kind)) return broken("value out of range");
    } else if (packed) {
      auto payload = r.delimited();
      if (!payload) return broken("truncated");
      Reader values{*payload};
      while (!values.done())
        if (!value_fits(values, field->kind)) return broken("value out of range");
    } else if (known && field->kind == Kind::message) {
      auto payload = r.delimited();
      if (!payload) return broken("truncated");
      auto nested = check(*field->type, *payload, depth + 1);
      if (!nested) return nested;
      if (*nested) {
        s.nested = std::move(**nested);
        rewrite = true;
      }
    } else if (known && field->kind == Kind::string) {
      // Checked here as well: an occurrence that a later one replaces never reaches the runtime.
      auto payload = r.delimited();
      if (!payload) return broken("truncated");
      if (!valid_utf8(*payload)) return broken("invalid UTF-8");
    } else if (!skip_value(r, tag->wire_type, depth)) {
      return broken("truncated");
    }
    if (known) {
      s.one_of = field->one_of;
      s.singular_message = field->kind == Kind::message && !field->repeated;
    } else {
      s.unknown = true;
    }
    s.end = r.at;
    // A group is skipped and nothing of it is kept.
    dropped.push_back(tag->wire_type == 3);
    rewrite = rewrite || dropped.back();
    segments.push_back(std::move(s));
  }

  // A later singular message, or a later arm of the same one-of, replaces the earlier one whole.
  std::unordered_map<std::uint32_t, std::size_t> last_message;
  std::unordered_map<int, std::size_t> last_arm;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    std::optional<std::size_t> earlier;
    if (s.one_of >= 0) {
      auto [at, fresh] = last_arm.try_emplace(s.one_of, i);
      if (!fresh) earlier = std::exchange(at->second, i);
    } else if (s.singular_message) {
      auto [at, fresh] = last_message.try_emplace(s.number, i);
      if (!fresh) earlier = std::exchange(at->second, i);
    }
    if (earlier) {
      dropped[*earlier] = true;
      rewrite = true;
    }
  }

  // The runtime keeps unknown fields in the order it reads them: give it them grouped by field
  // number, so that they are written back so.
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (segments[i].unknown && !dropped[i]) unknown.push_back(i);
  auto by_number = [&](std::size_t a, std::size_t b) {
    return unknown_before(segments[a], segments[b]);
  };
  if (!std::is_sorted(unknown.begin(), unknown.end(), by_number)) {
    std::stable_sort(unknown.begin(), unknown.end(), by_number);
    rewrite = true;
  }
  if (!rewrite) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  auto emit = [&](const Segment& s) {
    if (s.nested) {
      out.insert(out.end(), bytes.begin() + s.begin, bytes.begin() + s.tag_end);
      append_varint(out, s.nested->size());
      out.insert(out.end(), s.nested->begin(), s.nested->end());
    } else {
      out.insert(out.end(), bytes.begin() + s.begin, bytes.begin() + s.end);
    }
  };
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (!dropped[i] && !segments[i].unknown) emit(segments[i]);
  for (auto i : unknown) emit(segments[i]);
  return out;
}

// --- Encoding order ---

void order(const Type& type, std::span<std::uint8_t> bytes, int depth) {
  if (depth > kMaxDepth) return;
  struct Piece {
    std::size_t begin, end;
    int rank;  // plain fields, the one-of arm, unknown fields
  };
  std::vector<Piece> pieces;
  Reader r{bytes};
  bool sorted = true;
  while (!r.done()) {
    auto begin = r.at;
    auto tag = read_tag(r);
    if (!tag) return;
    auto it = type.fields.find(tag->number);
    const Field* field = it == type.fields.end() ? nullptr : &it->second;
    bool known = field && (tag->wire_type == field->wire_type ||
                           (field->repeated && field->wire_type == 0 && tag->wire_type == 2));
    if (known && field->kind == Kind::message) {
      auto payload = r.delimited();
      if (!payload) return;
      auto offset = static_cast<std::size_t>(payload->data() - bytes.data());
      order(*field->type, bytes.subspan(offset, payload->size()), depth + 1);
    } else if (!skip_value(r, tag->wire_type, depth)) {
      return;
    }
    int rank = !known ? 2 : field->one_of >= 0 ? 1 : 0;
    if (!pieces.empty() && pieces.back().rank > rank) sorted = false;
    pieces.push_back({begin, r.at, rank});
  }
  if (sorted) return;
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.rank < b.rank; });
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  for (const auto& p : pieces)
    out.insert(out.end(), bytes.begin() + p.begin, bytes.begin() + p.end);
  std::memcpy(bytes.data(), out.data(), out.size());
}

}  // namespace

const Type* find_type(std::string_view full_name) { return schema().find(full_name); }

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> normalize(
    const Type& type, std::span<const std::uint8_t> bytes) {
  return check(type, bytes, 0);
}

void order_one_of_last(const Type& type, std::span<std::uint8_t> bytes) { order(type, bytes, 0); }

}  // namespace tessery::rustdesk::wire
