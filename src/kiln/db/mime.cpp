/*
 * Guesses a content type from a file's leading bytes and checks a type against a list of allowed
 * ones. SniffContentType tries RIFF containers, the signature table and markup prefixes in turn,
 * and the first match wins. Plain text is what remains when nothing matched and no binary byte
 * turned up.
 */
#include "kiln/db/mime.h"

#include "kiln/core/ascii.h"
#include "kiln/core/parse.h"

namespace kiln::db {

namespace {

// Only the head of a file is looked at, as browsers do.
constexpr size_t kSniffLength = 512;

struct Signature {
  std::string_view prefix;
  size_t offset;
  std::string_view type;
};

// Prefixes that contain a NUL need an explicit length. Built from the bare literal, the icon entry
// would be an empty prefix and match every file.
constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n", 0, "image/png"},
    {"\xFF\xD8\xFF", 0, "image/jpeg"},
    {"GIF87a", 0, "image/gif"},
    {"GIF89a", 0, "image/gif"},
    {"BM", 0, "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), 0, "image/x-icon"},
    {"%PDF-", 0, "application/pdf"},
    {"%!PS-Adobe-", 0, "application/postscript"},
    {"PK\x03\x04", 0, "application/zip"},
    {"\x1F\x8B\x08", 0, "application/x-gzip"},
    {"ID3", 0, "audio/mpeg"},
    {std::string_view("OggS\x00", 5), 0, "application/ogg"},
    {"\x1A\x45\xDF\xA3", 0, "video/webm"},
    {"fLaC", 0, "audio/flac"},
    {"ftyp", 4, "video/mp4"},
};

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Tab, line feed, form feed, carriage return and escape pass as text, and so do bytes from 0x80
// up, which UTF-8 needs.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  // The form type sits in bytes 8 to 11, hence the minimum of 12. Other RIFF types fall through to
  // the checks below.
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF") {
    if (data.substr(8, 4) == "WEBP") return "image/webp";
    if (data.substr(8, 4) == "WAVE") return "audio/wave";
    if (data.substr(8, 4) == "AVI ") return "video/avi";
  }
  for (const Signature& s : kSignatures) {
    if (data.size() >= s.offset + s.prefix.size() && data.substr(s.offset, s.prefix.size()) == s.prefix) {
      return std::string(s.type);
    }
  }
  std::string_view text = data;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  text = TrimSpace(text);
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<BODY", "<TABLE", "<DIV",
                               "<STYLE", "<TITLE", "<!--"}) {
    if (startsWithFold(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  // Scans the untrimmed head; empty data has no binary byte and counts as plain text.
  for (unsigned char c : data) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool ContentTypeAllowed(std::string_view sniffed, const std::vector<std::string>& allowed) {
  // Without a ';' find gives npos and substr keeps the whole string. An empty list allows nothing.
  const std::string_view media = TrimSpace(sniffed.substr(0, sniffed.find(';')));
  for (const std::string& a : allowed) {
    if (EqualFoldASCII(TrimSpace(std::string_view(a).substr(0, a.find(';'))), media)) return true;
  }
  return false;
}

}  // namespace kiln::db
