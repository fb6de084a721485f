#include "kiln/db/sql_value.h"

#include <charconv>
#include <cstdlib>

namespace kiln::db {

int64_t SqlValue::AsInt() const {
  switch (kind()) {
    case Kind::kNull:
      return 0;
    case Kind::kInt:
      return std::get<int64_t>(v_);
    case Kind::kDouble:
      return static_cast<int64_t>(std::get<double>(v_));
    case Kind::kText: {
      const std::string& s = std::get<std::string>(v_);
      int64_t out = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (ec == std::errc() && p == s.data() + s.size()) return out;
      return static_cast<int64_t>(std::strtod(s.c_str(), nullptr));
    }
  }
  return 0;
}

double SqlValue::AsDouble() const {
  switch (kind()) {
    case Kind::kNull:
      return 0;
    case Kind::kInt:
      return static_cast<double>(std::get<int64_t>(v_));
    case Kind::kDouble:
      return std::get<double>(v_);
    case Kind::kText:
      return std::strtod(std::get<std::string>(v_).c_str(), nullptr);
  }
  return 0;
}

std::string SqlValue::AsText() const {
  switch (kind()) {
    case Kind::kNull:
      return {};
    case Kind::kInt:
      return std::to_string(std::get<int64_t>(v_));
    case Kind::kDouble: {
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, std::get<double>(v_));
      return std::string(buf, ec == std::errc() ? p : buf);
    }
    case Kind::kText:
      return std::get<std::string>(v_);
  }
  return {};
}

}  // namespace kiln::db
