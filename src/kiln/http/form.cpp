/*
 * Decodes form bodies and the header values that describe them. Multipart parsing walks from one
 * delimiter to the next over a single shared body: text values are copied out, while file bytes
 * stay views, each file record holding a reference to the body. MediaType and MediaParam also read
 * a part's Content-Disposition, which has the same shape as a Content-Type.
 */
#include "kiln/http/form.h"
#include "kiln/core/ascii.h"

#include "kiln/http/headers.h"
#include "kiln/http/target.h"

namespace kiln::http {

namespace {

// Optional white space around header and parameter values.
constexpr std::string_view kBlank = " \t";

const Error& errMultipart() {
  static const Error& e = Error::Immortal("malformed multipart body", ErrorKind::kInvalid);
  return e;
}

}  // namespace

// The first value wins when a name was sent more than once.
std::optional<std::string> Form::Value(std::string_view name) const {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Form::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::vector<UploadedFile> Form::Files(std::string_view field) const {
  std::vector<UploadedFile> out;
  for (const auto& f : files) {
    if (f.field == field) out.push_back(f);
  }
  return out;
}

Form ParseUrlEncodedForm(std::string_view body) {
  Form f;
  f.values = ParseQuery(body);
  return f;
}

std::string MediaType(std::string_view ct) {
  return ToLowerASCII(TrimASCII(ct.substr(0, ct.find(';')), kBlank));
}

std::optional<std::string> MediaParam(std::string_view ct, std::string_view name) {
  size_t pos = ct.find(';');
  while (pos != std::string_view::npos) {
    size_t next = pos + 1;
    // A quoted value may hold ";"; find the end of this parameter with quotes in mind.
    size_t end = next;
    // A backslash inside quotes takes the next character with it, so an escaped quote does not end
    // the quoted part. In `form-data; name="a;b"` the parameter runs to the end of the text and
    // does not stop at the inner ";".
    bool quoted = false;
    while (end < ct.size() && (quoted || ct[end] != ';')) {
      if (ct[end] == '"') quoted = !quoted;
      if (quoted && ct[end] == '\\' && end + 1 < ct.size()) ++end;
      ++end;
    }
    std::string_view param = TrimASCII(ct.substr(next, end - next), kBlank);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && EqualFold(TrimASCII(param.substr(0, eq), kBlank), name)) {
      std::string_view v = TrimASCII(param.substr(eq + 1), kBlank);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
          // Drops the backslash of an escape and keeps the character after it. The bound keeps `i`
          // off the closing quote.
          if (v[i] == '\\' && i + 2 < v.size()) ++i;
          out.push_back(v[i]);
        }
        return out;
      }
      return std::string(v);
    }
    pos = end < ct.size() ? end : std::string_view::npos;
  }
  return std::nullopt;
}

Result<Form> ParseMultipartForm(std::shared_ptr<const std::string> owner, std::string_view boundary) {
  // A null `owner` reads as an empty body and fails at the first search.
  const std::string_view body = owner ? std::string_view(*owner) : std::string_view();
  if (boundary.empty() || boundary.size() > 200) return errMultipart();
  const std::string delim = "--" + std::string(boundary);
  Form form;
  // Whatever precedes the first delimiter is skipped.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return errMultipart();
  pos += delim.size();
  while (true) {
    if (body.substr(pos, 2) == "--") return form;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return errMultipart();
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return errMultipart();
    std::string_view head = body.substr(pos, headEnd - pos);
    size_t dataStart = headEnd + 4;
    // The CRLF before a delimiter belongs to the delimiter, not to the data, so a file's bytes
    // come out without an added line end.
    size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) return errMultipart();
    std::string_view data = body.substr(dataStart, next - dataStart);
    // Moved on before the headers are read, because the `continue`s after the header loop skip a
    // part and rely on `pos` standing behind the next delimiter.
    pos = next + 2 + delim.size();

    std::string disposition;
    std::string contentType;
    size_t lp = 0;
    while (lp <= head.size()) {
      size_t le = head.find("\r\n", lp);
      if (le == std::string_view::npos) le = head.size();
      std::string_view line = head.substr(lp, le - lp);
      lp = le + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto key = TrimASCII(line.substr(0, colon), kBlank);
      auto val = TrimASCII(line.substr(colon + 1), kBlank);
      if (EqualFold(key, "Content-Disposition")) disposition = std::string(val);
      if (EqualFold(key, "Content-Type")) contentType = std::string(val);
    }
    if (MediaType(disposition) != "form-data") continue;
    auto name = MediaParam(disposition, "name");
    if (!name) continue;
    auto filename = MediaParam(disposition, "filename");
    // The mere presence of a filename, even an empty one, makes the part a file.
    if (filename) {
      form.files.push_back(
          {*name, *filename, contentType.empty() ? "application/octet-stream" : contentType, data, owner});
    } else {
      form.values.emplace_back(*name, std::string(data));
    }
  }
}

}  // namespace kiln::http
