#pragma once
// Typed reads and writes of the record models inside a store transaction.
// Every write keeps the model's index tables in step within the same
// transaction: writing a record adds its index entries, replacing it moves
// them, removing it drops them.
#include <optional>
#include <vector>

#include "platform/store/txn.hpp"
#include "tx_db/models.hpp"

namespace zurera::tx_db {

using platform::store::TableReader;
using platform::store::WriteTxn;

// Absent is no error; a stored value that does not decode is.
template <class R>
Result<std::optional<R>> get_record(const TableReader& txn, ByteView key) {
  auto value = txn.get(definition<R>().primary.table, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<R>();
  auto record = decode<R>(**value);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<R>(std::move(*record));
}

// Every record in ascending primary-key byte order; one that does not decode
// fails the whole list.
template <class R>
Result<std::vector<R>> list_records(const TableReader& txn) {
  std::vector<R> out;
  std::string error;
  auto done = txn.for_each(definition<R>().primary.table, {}, [&](ByteView, ByteView value) {
    auto record = decode<R>(value);
    if (!record) {
      error = std::move(record.error());
      return false;
    }
    out.push_back(std::move(*record));
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (!error.empty()) return fail(std::move(error));
  return out;
}

namespace detail {

// Drops every index entry that points at `key`: from the stored record's
// values when it decodes, else by a scan of each index table (only a damaged
// value takes that path).
template <class R>
Result<void> drop_index_entries(WriteTxn& txn, ByteView key, ByteView stored) {
  const auto& model = definition<R>();
  if (model.secondary.empty()) return {};
  if (auto old = decode<R>(stored)) {
    for (auto& [table, value] : secondary_keys(*old)) {
      auto removed = txn.remove_value(*table, value, key);
      if (!removed) return std::unexpected(std::move(removed.error()));
    }
    return {};
  }
  for (const auto& index : model.secondary) {
    auto entries = txn.scan(index.table);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const auto& entry : *entries) {
      if (!std::ranges::equal(entry.value, key)) continue;
      auto removed = txn.remove_value(index.table, entry.key, entry.value);
      if (!removed) return std::unexpected(std::move(removed.error()));
    }
  }
  return {};
}

}  // namespace detail

// Inserts the record, or replaces the one with the same primary key whole.
template <class R>
Result<void> upsert_record(WriteTxn& txn, const R& record) {
  const auto& model = definition<R>();
  const Bytes key = primary_key(record);
  if (!model.secondary.empty()) {
    auto stored = txn.get(model.primary.table, key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) {
      auto dropped = detail::drop_index_entries<R>(txn, key, **stored);
      if (!dropped) return dropped;
    }
  }
  auto put = txn.put(model.primary.table, key, encode(record));
  if (!put) return put;
  for (auto& [table, value] : secondary_keys(record)) {
    auto added = txn.put(*table, value, key);
    if (!added) return added;
  }
  return {};
}

// True when a record was there and is gone, with its index entries.
template <class R>
Result<bool> remove_record(WriteTxn& txn, ByteView key) {
  const auto& model = definition<R>();
  auto stored = txn.get(model.primary.table, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return false;
  auto dropped = detail::drop_index_entries<R>(txn, key, **stored);
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  return txn.remove(model.primary.table, key);
}

}  // namespace zurera::tx_db
