#ifndef DRIVER_BASE_HELPREGISTRY_H
#define DRIVER_BASE_HELPREGISTRY_H

// The help topics answered by `driver --help TOPIC [ARGS...]`.
//
// A topic is a name mapped to a handler; the handler is called with the
// request's arguments starting at the topic name: `driver --help algo
// Haplotyper` calls the "algo" handler with argc 2 and {"algo",
// "Haplotyper"}. Handlers print to standard error.
//
// A handler returns the exit status of the request (0 when answered).
// Units register their topics from a static object during start-up:
//
//   namespace {
//   int printMyTopic(int argc, const char* const* argv) { ...; return 0; }
//   HelpTopicRegistration registerMyTopic("my_topic", printMyTopic);
//   }
//
// A name beginning with "_" is hidden: answered like any other but never
// listed. A second registration under a name replaces the first.
//
// Thread-safety: filled during start-up (single-threaded) and only read
// afterwards. The registry is never destroyed.

#include <string>
#include <vector>

using HelpHandler = int (*)(int argc, const char* const* argv);

// Sets the handler of name (inserting the name when new).
void registerHelpTopic(const std::string& name, HelpHandler handler);

// The handler of name, or null when the topic is unknown.
HelpHandler findHelpTopic(const std::string& name);

// Topic names in byte-wise order; hidden ones only when showHidden.
std::vector<std::string> listHelpTopics(bool showHidden = false);

// Static registration helper (see above).
struct HelpTopicRegistration {
  HelpTopicRegistration(const char* name, HelpHandler handler) { registerHelpTopic(name, handler); }
};

#endif
