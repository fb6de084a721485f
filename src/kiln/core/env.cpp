/*
 * Implements the Env interface twice: over the process environment and over a map in memory. Both
 * share one rule for valid names, and each guards its storage with its own mutex. An invalid name
 * reads as absent from the process environment, while setting or unsetting it fails with kInvalid
 * in both. Unsetting a variable that does not exist counts as success.
 */
#include "kiln/core/env.h"

#include "kiln/core/utf8.h"

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kiln {
namespace {

// An equals sign would end the name early in the environment's NAME=value form, and a NUL would
// cut the C string short.
bool validName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Error invalidName(std::string_view name) {
  return Error::New("invalid environment variable name \"" + std::string(name) + "\"",
                    ErrorKind::kInvalid);
}


// POSIX getenv/setenv are not safe against each other; every access through this object is
// serialized so that reads on request threads never race with a write made here.
class OsEnvImpl : public Env {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override {
    if (!validName(name)) return std::nullopt;
    std::lock_guard lock(mu_);
#ifdef _WIN32
    std::wstring wname = Widen(name);
    std::wstring buf(256, L'\0');
    // On success the call returns the length without the terminator; when the buffer is too small
    // it returns the size needed with it. A 300-character value first gives 301, the buffer grows
    // to 301, and the second call gives 300, which fits. It loops because code outside this lock
    // may change the value between calls.
    for (;;) {
      // An empty value also returns 0, so an error code left over from earlier could make it look
      // absent.
      SetLastError(ERROR_SUCCESS);
      DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < buf.size()) {
        buf.resize(n);
        return Narrow(buf);
      }
      buf.assign(n, L'\0');
    }
#else
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    // Copied while the lock is held, since a later setenv may invalidate the pointer from getenv.
    return std::string(v);
#endif
  }

  Error Set(std::string_view name, std::string_view value) override {
    if (!validName(name)) return invalidName(name);
    // The system calls take C strings, so a NUL would silently shorten the value.
    if (value.find('\0') != std::string_view::npos) {
      return Error::New("environment value of " + std::string(name) + " contains NUL",
                        ErrorKind::kInvalid);
    }
    std::lock_guard lock(mu_);
#ifdef _WIN32
    if (!SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str())) {
      return Error::New("setenv " + std::string(name) + ": error " + std::to_string(GetLastError()),
                        ErrorKind::kIO);
    }
#else
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
      return Error::New("setenv " + std::string(name) + ": failed", ErrorKind::kIO);
    }
#endif
    return {};
  }

  Error Unset(std::string_view name) override {
    if (!validName(name)) return invalidName(name);
    std::lock_guard lock(mu_);
#ifdef _WIN32
    // A null value deletes the variable.
    if (!SetEnvironmentVariableW(Widen(name).c_str(), nullptr) &&
        GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
      return Error::New("unsetenv " + std::string(name) + ": error " +
                            std::to_string(GetLastError()),
                        ErrorKind::kIO);
    }
#else
    if (::unsetenv(std::string(name).c_str()) != 0) {
      return Error::New("unsetenv " + std::string(name) + ": failed", ErrorKind::kIO);
    }
#endif
    return {};
  }

 private:
  // Mutable because the const Lookup locks it too.
  mutable std::mutex mu_;
};

}  // namespace

Env& OsEnv() {
  static OsEnvImpl env;
  return env;
}

std::optional<std::string> MemoryEnv::Lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  // The map's transparent comparator finds a string_view without building a std::string.
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

// Unlike the process environment, this accepts values containing NUL, as nothing here passes
// through a C string.
Error MemoryEnv::Set(std::string_view name, std::string_view value) {
  if (!validName(name)) return invalidName(name);
  std::lock_guard lock(mu_);
  vars_.insert_or_assign(std::string(name), std::string(value));
  return {};
}

Error MemoryEnv::Unset(std::string_view name) {
  if (!validName(name)) return invalidName(name);
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
  return {};
}

}  // namespace kiln
