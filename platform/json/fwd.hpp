#pragma once
// Forward declarations of the record layer's hook types, so that a record's
// header can declare its json_record / json_words / json_family hook without
// pulling in the layer itself.
namespace zurera::platform::json {
template <class T>
struct For;
template <class T>
class Record;
template <class E>
class Words;
template <class V>
class Family;
}  // namespace zurera::platform::json
