#pragma once
// Provider side: the models this peer approved a requester's connections
// for. Every approval it gives the requester adds its model, so a friend who
// borrows a second model on the session the first one opened is served; a
// request for a model never approved is refused. Read when each request is
// served; it lives, like its readers, on the lobby session's strand.
#include <set>
#include <string>

namespace zurera {

class ApprovedModels {
 public:
  void add(const std::string& model) { models_.insert(model); }
  void clear() { models_.clear(); }
  bool contains(const std::string& model) const { return models_.contains(model); }
  // What a request for `model` is checked against: the model itself when it
  // was approved, else every approved model (", " between them), which the
  // refusal names.
  std::string approval_for(const std::string& model) const;

 private:
  std::set<std::string> models_;
};

}  // namespace zurera
