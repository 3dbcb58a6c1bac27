/*
 * Decodes the lobby's transaction list from JSON into TransactionView rows. The outer array is
 * walked with one reader, which only finds where each element starts and ends; the element's slice
 * of the body is then decoded through the field table in json_record. Broken JSON structure
 * therefore fails the whole call, while an element that does not fit the table ends up as a text
 * in row_errors.
 */
#include "tx_db/transaction_view.hpp"

namespace zurera {

namespace json = platform::json;

const json::Record<TransactionView>& json_record(json::For<TransactionView>) {
  static const auto record = json::Record<TransactionView>("TransactionView")
                                 .required("req_id", &TransactionView::req_id)
                                 .optional("consumer_peer_id", &TransactionView::consumer_peer_id)
                                 .optional("provider_peer_id", &TransactionView::provider_peer_id)
                                 .optional("model", &TransactionView::model)
                                 .optional("total_tokens", &TransactionView::total_tokens)
                                 .optional("same_service", &TransactionView::same_service)
                                 .optional("consumer_credit_delta", &TransactionView::consumer_credit_delta)
                                 .optional("provider_credit_delta", &TransactionView::provider_credit_delta)
                                 .required("status", &TransactionView::status)
                                 .optional("settled_at", &TransactionView::settled_at);
  return record;
}

Result<TransactionRows> read_transaction_rows(std::string_view body) {
  json::Reader reader(body);
  if (reader.peek() != '[') {
    reader.fail_invalid_type("a sequence");
    return fail(reader.take_error().text());
  }
  if (!reader.begin_array()) return fail(reader.take_error().text());
  TransactionRows out;
  for (std::size_t index = 0;; ++index) {
    const int more = reader.next_element();
    if (more < 0) return fail(reader.take_error().text());
    if (more == 0) break;
    (void)reader.peek();
    const std::size_t start = reader.offset();
    // The value must be skipped whole even if its fields are wrong, since the next element is
    // found from where it ends.
    if (!reader.skip_value()) return fail(reader.take_error().text());
    auto row = json::read<TransactionView>(body.substr(start, reader.offset() - start));
    if (row) {
      out.rows.push_back(std::move(*row));
    } else {
      // The index counts bad elements too, so it is the place in the array: for good, bad, good
      // the text starts with "row 1: ".
      out.row_errors.push_back("row " + std::to_string(index) + ": " + row.error());
    }
  }
  if (!reader.finish()) return fail(reader.take_error().text());
  return out;
}

}  // namespace zurera
