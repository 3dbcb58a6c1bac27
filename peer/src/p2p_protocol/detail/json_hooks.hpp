#pragma once
// Forward declarations of the JSON record layer's hooks, so that record headers can
// declare their JSON form without pulling in the layer itself.
namespace zurera::platform::json {
template <class T>
struct For;
template <class T>
class Record;
template <class V>
class Family;
}  // namespace zurera::platform::json
