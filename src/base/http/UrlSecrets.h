#ifndef DRIVER_BASE_HTTP_URLSECRETS_H
#define DRIVER_BASE_HTTP_URLSECRETS_H

// Passwords in URLs ("scheme://user:password@host/path") never reach a
// message, a log line or an output header: the driver hides them in its
// arguments before anything reads them, so every text that repeats a path
// shows "user:***@" instead, and the HTTP client takes the password back
// (by scheme, user, host and port) when it opens such a URL.
//
// Thread-safety: hideUrlPasswords runs once at start-up, before any other
// thread exists; the other functions may then be called from any thread.

#include <string>

// The text with the password of every URL in it shown as "***".
std::string redactUrlPasswords(const std::string& text);

// Replaces each argument holding a URL password by its redacted copy (the
// pointer changes; the original bytes of the password are overwritten with
// '*' too, so that the process list does not show them) and keeps the
// password for revealUrlPassword.
void hideUrlPasswords(int argc, char** argv);

// The password hidden for this scheme, user, host and port, when password
// is "***" and one was hidden; otherwise password itself.
std::string revealUrlPassword(const std::string& scheme, const std::string& user, const std::string& host,
                              const std::string& port, const std::string& password);

#endif
