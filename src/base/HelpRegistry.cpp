#include "base/HelpRegistry.h"

#include <map>

namespace {

// Never destroyed: the process may end with quick_exit, and nothing must
// depend on the order of static destruction.
std::map<std::string, HelpHandler>& helpTopics() {
  static auto* topics = new std::map<std::string, HelpHandler>;
  return *topics;
}

}  // namespace

void registerHelpTopic(const std::string& name, HelpHandler handler) { helpTopics()[name] = handler; }

HelpHandler findHelpTopic(const std::string& name) {
  const auto& topics = helpTopics();
  auto it = topics.find(name);
  return it == topics.end() ? nullptr : it->second;
}

std::vector<std::string> listHelpTopics(bool showHidden) {
  std::vector<std::string> names;
  for (const auto& topic : helpTopics()) {
    if (!showHidden && !topic.first.empty() && topic.first[0] == '_') continue;
    names.push_back(topic.first);
  }
  return names;
}
