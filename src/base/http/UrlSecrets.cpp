#include "base/http/UrlSecrets.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "base/http/HTTPClient.h"
#include "base/http/TextHelpers.h"

namespace {

const char kHidden[] = "***";

struct Hidden {
  std::mutex mutex;
  std::map<std::string, std::string> passwords;  // by key()
};

Hidden& hidden() {
  static Hidden* h = new Hidden();
  return *h;
}

std::string key(const std::string& scheme, const std::string& user, const std::string& host, const std::string& port) {
  return toLower(scheme) + "://" + user + "@" + toLower(host) + ":" + port;
}

// Where the password of the URL whose "://" is at sep lies in text, as
// [from, to); false when it has none.
bool passwordSpan(const std::string& text, size_t sep, size_t* from, size_t* to) {
  const size_t start = sep + 3;
  size_t end = text.find_first_of("/?# \t\n", start);
  if (end == std::string::npos) end = text.size();
  const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return false;
  const size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return false;
  *from = colon + 1;
  *to = at;
  return true;
}

}  // namespace

std::string redactUrlPasswords(const std::string& text) {
  std::string out = text;
  size_t sep = 0;
  while ((sep = out.find("://", sep)) != std::string::npos) {
    size_t from = 0, to = 0;
    if (passwordSpan(out, sep, &from, &to)) out.replace(from, to - from, kHidden);
    sep += 3;
  }
  return out;
}

void hideUrlPasswords(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string redacted = redactUrlPasswords(arg);
    if (redacted == arg) continue;
    // Keep each password by the URL it belongs to.
    size_t sep = 0;
    while ((sep = arg.find("://", sep)) != std::string::npos) {
      size_t from = 0, to = 0;
      if (passwordSpan(arg, sep, &from, &to)) {
        size_t begin = sep;
        while (begin > 0 && isalnum(static_cast<unsigned char>(arg[begin - 1]))) --begin;
        std::string scheme, host, port, user, password, path, query;
        parseUrl(arg.substr(begin), scheme, host, port, user, password, path, query);
        std::lock_guard<std::mutex> lock(hidden().mutex);
        hidden().passwords[key(scheme, user, host, port)] = password;
      }
      sep += 3;
    }
    // The process list shows the original bytes: cover the passwords there.
    sep = 0;
    while ((sep = arg.find("://", sep)) != std::string::npos) {
      size_t from = 0, to = 0;
      if (passwordSpan(arg, sep, &from, &to)) memset(argv[i] + from, '*', to - from);
      sep += 3;
    }
    // Lives as long as the process, like the arguments it replaces.
    argv[i] = strdup(redacted.c_str());
  }
}

std::string revealUrlPassword(const std::string& scheme, const std::string& user, const std::string& host,
                              const std::string& port, const std::string& password) {
  if (password != kHidden) return password;
  std::lock_guard<std::mutex> lock(hidden().mutex);
  const auto it = hidden().passwords.find(key(scheme, user, host, port));
  return it == hidden().passwords.end() ? password : it->second;
}
