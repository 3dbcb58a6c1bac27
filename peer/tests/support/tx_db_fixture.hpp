#pragma once
// A transaction database in a fresh directory and a runtime to await its
// operations from the test's thread.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "platform/core/test_support/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "tx_db/tx_db.hpp"

namespace zurera::test {

class TxDbTest : public testing::Test {
 protected:
  TxDbTest() : runtime_(2) {}

  void SetUp() override {
    auto opened = open_tx_db_at(db_path().string());
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
  }

  std::filesystem::path db_path() const { return dir_ / "zurera_transactions.db"; }
  const TxDb& db() const { return *db_; }

  template <class T>
  T wait(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  TempDir dir_;
  platform::runtime::Runtime runtime_;
  std::optional<TxDb> db_;
};

}  // namespace zurera::test
