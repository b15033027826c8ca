// The property the http_reply fuzz target checks, shared with the unit test that replays its corpus:
// whatever reply the HTTP library hands over (head lines, then body chunks), what a request keeps is
// bounded: the body never passes its limit and is the reply's own bytes, once refused it stays
// refused, and the kept headers are no larger than the head they came from.
//
// Input: byte 0 picks the body limit (0 to 4 080 bytes), byte 1 the chunk size (1 to 64), the rest is
// the reply: head lines up to the first empty line, then the body.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vmks_http/http_client.hpp"

namespace korvane::fuzz {

inline std::optional<std::string> check_http_reply(std::string_view input) {
  if (input.size() < 2) return std::nullopt;
  const std::size_t limit = static_cast<unsigned char>(input[0]) * std::size_t{16};
  const std::size_t chunk = static_cast<unsigned char>(input[1]) % 64 + 1;
  const std::string_view reply = input.substr(2);
  const auto end_of_head = reply.find("\r\n\r\n");
  const std::string_view head =
      reply.substr(0, end_of_head == std::string_view::npos ? reply.size() : end_of_head + 4);
  const std::string_view body = reply.substr(head.size());

  http::ReplyCollector collector(limit);
  std::size_t since_status = 0;  // bytes of head lines after the last status line
  for (std::size_t at = 0; at < head.size();) {
    const auto newline = head.find('\n', at);
    const std::size_t next = newline == std::string_view::npos ? head.size() : newline + 1;
    const std::string_view line = head.substr(at, next - at);
    collector.header_line(line);
    since_status = line.starts_with("HTTP/") ? 0 : since_status + line.size();
    at = next;
  }
  std::size_t kept = 0;
  for (const auto& h : collector.response().headers) {
    kept += h.name.size() + h.value.size();
    if (h.name.find(':') != std::string::npos) return "a header name holds a colon";
    if (!h.value.empty() && (h.value.front() == ' ' || h.value.front() == '\t'))
      return "a header value keeps its leading blank";
    if (!h.value.empty() && (h.value.back() == '\r' || h.value.back() == '\n'))
      return "a header value keeps its line end";
  }
  if (kept > since_status) return "the headers kept are larger than the head they came from";

  bool refused = false;
  std::size_t offered = 0;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string_view piece = body.substr(at, chunk);
    const bool taken = collector.body(piece);
    if (refused && taken) return "a body chunk was taken after the body was refused";
    if (!refused && taken != (offered + piece.size() <= limit))
      return taken ? "a body chunk past the limit was taken" : "a body chunk within the limit was refused";
    refused = refused || !taken;
    if (taken) offered += piece.size();
    if (collector.response().body.size() > limit) return "the body passed its limit";
  }
  if (collector.over_limit() != refused) return "the collector's limit flag disagrees with what it refused";
  if (collector.response().body != body.substr(0, offered)) return "the body kept is not the reply's body";
  return std::nullopt;
}

}  // namespace korvane::fuzz
