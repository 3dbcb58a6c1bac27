#pragma once
// Read and write transactions over named byte tables.
//
// A table is either a map (one value per key) or a multimap (any number of
// distinct values per key, kept in byte order). Keys and values are byte
// strings; keys sort byte-wise, a proper prefix first.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/store/bytes.hpp"

namespace zurera::platform::store {

namespace detail {
class Connection;
class Statement;
struct StoreState;
}  // namespace detail

enum class TableKind { map, multimap };

enum class Order { ascending, descending };

struct Entry {
  Bytes key;
  Bytes value;
  bool operator==(const Entry&) const = default;
};

// Which entries a scan visits, in key order (then value order in a multimap).
struct Range {
  Bytes prefix;               // only keys that start with these bytes; empty: every key
  std::optional<Bytes> from;  // first key to visit (inclusive), in the scan's direction
  Order order = Order::ascending;
  std::optional<std::size_t> limit;  // at most this many entries
};

// The reads both kinds of transaction offer. A read of a table that does not
// exist is an error.
class TableReader {
 public:
  // The value under a key of a map; none when the key is absent.
  Result<std::optional<Bytes>> get(std::string_view table, ByteView key) const;

  // Every value under a key of a multimap, in byte order.
  Result<std::vector<Bytes>> values(std::string_view table, ByteView key) const;

  // Calls visit(key, value) for each entry of the range until it returns false.
  // The views are valid only during the call.
  Result<void> for_each(std::string_view table, const Range& range,
                        const std::function<bool(ByteView key, ByteView value)>& visit) const;

  Result<std::vector<Entry>> scan(std::string_view table, const Range& range = {}) const;

  Result<std::uint64_t> count(std::string_view table) const;

 protected:
  explicit TableReader(detail::Connection* connection) : connection_(connection) {}
  Result<detail::Connection*> connection(std::string_view step) const;
  // The statement `head + quoted table + tail`; `what` names the step in errors.
  Result<detail::Statement> prepare(std::string_view what, std::string_view table, std::string_view head,
                                    std::string_view tail) const;
  detail::Connection* connection_;
};

// A consistent snapshot: it sees what was committed when it began and nothing
// committed later. Ends when dropped.
class ReadTxn : public TableReader {
 public:
  ReadTxn(ReadTxn&& other) noexcept;
  ReadTxn& operator=(ReadTxn&& other) noexcept;
  ~ReadTxn();

 private:
  friend class Store;
  ReadTxn(std::shared_ptr<detail::StoreState> state, std::unique_ptr<detail::Connection> connection);
  void end();
  std::shared_ptr<detail::StoreState> state_;
  std::unique_ptr<detail::Connection> owned_;
};

// The one write transaction of the store at a time. Its reads see its own
// writes. Nothing reaches the file until commit(); dropping it uncommitted
// rolls everything back.
class WriteTxn : public TableReader {
 public:
  WriteTxn(WriteTxn&& other) noexcept;
  WriteTxn& operator=(WriteTxn&& other) noexcept;
  ~WriteTxn();

  // Creates the table when the file lacks it; an existing table of another
  // kind or shape is an error.
  Result<void> ensure_table(std::string_view table, TableKind kind = TableKind::map);

  // Map: sets the value of the key (insert or replace). Multimap: adds the
  // value to the key's values (adding one that is there changes nothing).
  Result<void> put(std::string_view table, ByteView key, ByteView value);

  // Removes the key (with every value in a multimap); true when it was there.
  Result<bool> remove(std::string_view table, ByteView key);

  // Removes one value of a key in a multimap; true when it was there.
  Result<bool> remove_value(std::string_view table, ByteView key, ByteView value);

  Result<void> commit();

  bool active() const { return connection_ != nullptr; }

 private:
  friend class Store;
  WriteTxn(std::shared_ptr<detail::StoreState> state, std::unique_lock<std::timed_mutex> lock);
  void end();
  std::shared_ptr<detail::StoreState> state_;
  std::unique_lock<std::timed_mutex> lock_;
};

}  // namespace zurera::platform::store
