#include "msd/multipart.hpp"

#include <algorithm>
#include <cctype>

namespace tessery::msd {
namespace {

std::string lower(std::string_view s) {
  std::string out{s};
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters of a header value after its first ";": name=token or name="quoted".
template <class F>
void each_parameter(std::string_view value, F&& take) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    auto eq = value.find('=', i);
    if (eq == std::string_view::npos) return;
    auto key = lower(trim(value.substr(i, eq - i)));
    i = eq + 1;
    std::string val;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        val.push_back(value[i++]);
      }
      i = value.find(';', i);
    } else {
      auto end = value.find(';', i);
      val = std::string{
          trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i))};
      i = end;
    }
    take(key, std::move(val));
  }
}

}  // namespace

PartHeaders parse_part_disposition(std::string_view value) {
  PartHeaders h;
  each_parameter(value, [&](const std::string& key, std::string val) {
    if (key == "name" && !h.name)
      h.name = std::move(val);
    else if (key == "filename" && !h.filename)
      h.filename = std::move(val);
  });
  return h;
}

std::optional<std::string> MultipartParser::boundary_of(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (lower(trim(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  std::optional<std::string> boundary;
  each_parameter(content_type, [&](const std::string& key, std::string val) {
    if (key == "boundary" && !boundary) boundary = std::move(val);
  });
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

MultipartParser::MultipartParser(std::string boundary, std::size_t header_limit)
    : delimiter_("\r\n--" + boundary), header_limit_(header_limit) {}

std::optional<std::string> MultipartParser::feed(std::string_view bytes, const Handler& handler) {
  if (state_ == State::done) return std::nullopt;
  buffer_.append(bytes);
  bool progressed = true;
  while (progressed && state_ != State::done) {
    progressed = false;
    if (auto error = step(handler, progressed)) return error;
  }
  if (state_ == State::done) buffer_.clear();
  return std::nullopt;
}

std::optional<std::string> MultipartParser::step(const Handler& handler, bool& progressed) {
  switch (state_) {
    case State::preamble: {
      // The first delimiter may open the body without the line break before it, at the very
      // start only: the preamble is trimmed as it arrives, and what is left of it must not count.
      std::string_view first{delimiter_.data() + 2, delimiter_.size() - 2};
      if (at_start_) {
        auto n = std::min(buffer_.size(), first.size());
        if (buffer_.compare(0, n, first.substr(0, n)) != 0) at_start_ = false;
        else if (n < first.size()) return std::nullopt;  // undecided until more bytes arrive
      }
      if (at_start_) {
        at_start_ = false;
        buffer_.erase(0, first.size());
      } else {
        auto at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          if (buffer_.size() > delimiter_.size())
            buffer_.erase(0, buffer_.size() - delimiter_.size());
          return std::nullopt;
        }
        buffer_.erase(0, at + delimiter_.size());
      }
      state_ = State::after_delimiter;
      progressed = true;
      return std::nullopt;
    }
    case State::after_delimiter: {
      if (buffer_.size() < 2) return std::nullopt;
      if (buffer_.compare(0, 2, "--") == 0) {
        state_ = State::done;
        progressed = true;
        return std::nullopt;
      }
      auto eol = buffer_.find("\r\n");
      if (eol == std::string::npos) {
        if (buffer_.size() > 256) return "malformed delimiter line";
        return std::nullopt;
      }
      if (buffer_.find_first_not_of(" \t") < eol) return "malformed delimiter line";
      buffer_.erase(0, eol + 2);
      state_ = State::headers;
      progressed = true;
      return std::nullopt;
    }
    case State::headers: {
      std::size_t end = buffer_.compare(0, 2, "\r\n") == 0 ? 0 : buffer_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buffer_.size() > header_limit_) return "part headers too large";
        return std::nullopt;
      }
      if (end > header_limit_) return "part headers too large";
      PartHeaders headers;
      std::string_view block{buffer_.data(), end};
      while (!block.empty()) {
        auto eol = block.find("\r\n");
        auto line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return "malformed part header";
        if (lower(trim(line.substr(0, colon))) == "content-disposition")
          headers = parse_part_disposition(line.substr(colon + 1));
      }
      buffer_.erase(0, end == 0 ? 2 : end + 4);
      state_ = State::body;
      progressed = true;
      if (handler.on_part && !handler.on_part(headers)) state_ = State::done;
      return std::nullopt;
    }
    case State::body: {
      // A delimiter counts only when "--" or (padding and) a line break follows it; anything
      // else, such as "--boundary-and-more", is data.
      std::size_t data_end = 0;
      bool delimiter = false;
      for (std::size_t from = 0;;) {
        auto at = buffer_.find(delimiter_, from);
        if (at == std::string::npos) {
          // Keep what could be the start of a delimiter split across two pieces.
          data_end = buffer_.size() > delimiter_.size() ? buffer_.size() - delimiter_.size() : 0;
          break;
        }
        auto tail = at + delimiter_.size();
        auto p = buffer_.find_first_not_of(" \t", tail);
        if (p == std::string::npos || p + 2 > buffer_.size()) {
          if (buffer_.size() - tail > 256) return "malformed delimiter line";
          data_end = at;  // undecided until more bytes arrive
          break;
        }
        if ((p == tail && buffer_.compare(tail, 2, "--") == 0) ||
            buffer_.compare(p, 2, "\r\n") == 0) {
          data_end = at;
          delimiter = true;
          break;
        }
        from = at + 1;
      }
      if (data_end > 0) {
        bool go_on =
            !handler.on_data || handler.on_data(std::string_view{buffer_.data(), data_end});
        buffer_.erase(0, data_end);
        progressed = true;
        if (!go_on) {
          state_ = State::done;
          return std::nullopt;
        }
      }
      if (!delimiter) return std::nullopt;
      buffer_.erase(0, delimiter_.size());
      state_ = State::after_delimiter;
      progressed = true;
      if (handler.on_part_end && !handler.on_part_end()) state_ = State::done;
      return std::nullopt;
    }
    case State::done:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tessery::msd
