/*
 * Gives back the requested model when it was approved, else the sorted approved set joined into
 * one text, empty when nothing was approved.
 */
#include "webrtc/approved_models.hpp"

namespace zurera {

std::string ApprovedModels::approval_for(const std::string& model) const {
  if (models_.contains(model)) return model;
  std::string all;
  for (const auto& approved : models_) {
    if (!all.empty()) all += ", ";
    all += approved;
  }
  return all;
}

}  // namespace zurera
