/*
 * Sends one HTTP request per call and returns status, body and header lines as a plain value.
 * Fetch creates a curl handle, lets the callbacks fill the result through pointers to its locals,
 * blocks until the transfer ends or 30 seconds pass, and frees the handle. Transport failures show
 * in the curl code rather than as an exception, so callers look there before they rely on the
 * status. A caller can follow a streamed body piece by piece and stop it early.
 */
#pragma once

// A tiny blocking HTTP client for the simulator's own tests (libcurl, no redirects followed).

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace slot::sim::testing {

struct Fetched {
  // Stays 0 when no response arrived.
  long status = 0;
  std::string body;
  // Raw lines as curl delivers them, with their line ends; the status line and the closing blank
  // line are among them.
  std::vector<std::string> header_lines;
  CURLcode code = CURLE_OK;

  // Compares names without regard to case and returns the first match, trimmed. For "Content-Type:
  // text/html\r\n" and "content-type", the colon is at 12, the name's length, and the result is
  // "text/html". An absent header and an empty one both give "".
  std::string Header(std::string_view name) const {
    for (const auto& line : header_lines) {
      auto colon = line.find(':');
      // The equal length also keeps name[i] in bounds below.
      if (colon == std::string::npos || colon != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        // The cast matters: tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
          same = false;
        }
      }
      if (!same) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
      return v;
    }
    return "";
  }
};

struct FetchOptions {
  std::string method = "GET";
  std::vector<std::string> headers;
  std::string body;
  // Called with each piece of body as it arrives; return false to abort the transfer.
  std::function<bool(std::string_view)> on_data;
};

inline Fetched Fetch(const std::string& url, const FetchOptions& opt = {}) {
  Fetched out;
  CURL* h = curl_easy_init();
  struct Sink {
    Fetched* out;
    const FetchOptions* opt;
  } sink{&out, &opt};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, opt.method.c_str());
  if (opt.method == "POST" || opt.method == "PUT" || opt.method == "PATCH") {
    // curl keeps this pointer without copying, so opt.body must live until the transfer ends. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, opt.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(opt.body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& hd : opt.headers) list = curl_slist_append(list, hd.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // The simulated upstream is on loopback; a proxy set in the machine's environment must not
  // take the call.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    auto* sk = static_cast<Sink*>(ud);
    std::string_view piece(p, s * n);
    sk->out->body.append(piece);
    // The piece is already in the body, so an aborted transfer keeps it. Returning 0 makes curl
    // stop with a write error in code.
    if (sk->opt->on_data && !sk->opt->on_data(piece)) return 0;
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    static_cast<Fetched*>(ud)->header_lines.emplace_back(p, s * n);
    return s * n;
  });
  out.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  // The header list must outlive the transfer, so it is freed only now.
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return out;
}

}  // namespace slot::sim::testing
