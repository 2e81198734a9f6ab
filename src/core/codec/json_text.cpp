/*
 * Reads the same text twice. A first pass without a tree counts open arrays and objects and stops
 * at a syntax error or at one level too many. Only text that passes it is parsed into a tree, and
 * a parser exception or failed allocation in either pass is returned as a SerializationError.
 */
#include "core/codec/json_text.h"

namespace orvane::core {
namespace {

// A first pass that builds nothing: it only follows the nesting and remembers a syntax error.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DepthCheck(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // Counts before comparing, so exactly max_depth_ open levels pass: with a limit of 2, [[1]] is
    // accepted and [[[1]]] stops at its third bracket. A limit of 0 admits scalars only.
    if (++depth_ > max_depth_) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_depth) {
  DepthCheck check(max_depth);
  try {
    // A callback that returns false ends sax_parse with false; enter() and parse_error() set
    // error_ before doing so, which gives this failure its text.
    if (!nlohmann::json::sax_parse(text, &check))
      return fail(CoreError::serialization_error(check.error()));
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return fail(CoreError::serialization_error(error.what()));
  } catch (const std::bad_alloc&) {
    return fail(CoreError::serialization_error("out of memory"));
  }
}

}  // namespace orvane::core
