#pragma once
// Forward declarations of the JSON record layer's hook types, so a record's
// header can declare its json_record/json_words hook without the layer's headers.
namespace zurera::platform::json {
template <class T>
struct For;
template <class T>
class Record;
template <class E>
class Words;
}  // namespace zurera::platform::json
