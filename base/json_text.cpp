/*
 * Turns JSON text into a tree plus a record of repeated keys, and writes trees back as text.
 * parse_json_text hands a JsonTreeBuilder to the library's SAX parser, whose callbacks open a
 * frame per container, collect values in it, and pass the finished container to the frame below or
 * to the root. A callback that returns false stops the parse, with the reason left in error_.
 * DuplicateKeys names objects by the address of their member table, so the tree is moved from
 * builder to result and not copied.
 */
#include "base/json_text.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace yav::base {

// Looks the object up by the address of its member table, not by its contents, so a copy of the
// object has another table and gives false. A value that is not an object gives false too.
bool DuplicateKeys::contains(const Json& object, std::string_view key) const {
  if (keys_.empty()) return false;
  const auto* members = object.get_ptr<const Json::object_t*>();
  if (members == nullptr) return false;
  const auto found = keys_.find(members);
  if (found == keys_.end()) return false;
  return std::find(found->second.begin(), found->second.end(), key) != found->second.end();
}

// Builds the tree for nlohmann's SAX parser. Containers are collected in frames of their own and
// turned into JSON values only when they close, each into storage sized once; so the member table
// of a finished object never moves again, and its address can name it in DuplicateKeys.
class JsonTreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json()); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return put(Json(value)); }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t /*elements*/) { return open(true); }
  bool start_array(std::size_t /*elements*/) { return open(false); }

  // Selects the member that the next value will fill. For {"a":1,"b":2,"a":3} the third key finds
  // slot 0 again and marks it, so the object ends as a = 3, b = 2, with "a" recorded as repeated.
  bool key(string_t& name) {
    Frame& frame = top();
    if (auto existing = frame.find(name)) {
      frame.slot = *existing;
      frame.repeated[*existing] = true;
    } else {
      frame.slot = frame.members.size();
      frame.members.emplace_back(std::move(name), Json());
      frame.repeated.push_back(false);
      frame.index_last();
    }
    return true;
  }

  bool end_object() {
    Frame& frame = top();
    Json value(Json::value_t::object);
    auto& members = value.get_ref<Json::object_t&>();
    members.reserve(frame.members.size());
    std::vector<std::string> repeated;
    for (std::size_t i = 0; i < frame.members.size(); ++i) {
      // The name is copied here because the next line moves it out of the frame.
      if (frame.repeated[i]) repeated.push_back(frame.members[i].first);
      members.emplace_back(std::move(frame.members[i].first), std::move(frame.members[i].second));
    }
    // Moving `value` afterwards hands over the pointer to its member table, so this address still
    // holds in the parent and in the finished tree.
    if (!repeated.empty()) duplicates_.keys_.emplace(&members, std::move(repeated));
    // Closing first makes the parent the top frame, which is where put stores the value.
    close();
    return put(std::move(value));
  }

  bool end_array() {
    Json value(Json::value_t::array);
    value.get_ref<Json::array_t&>() = std::move(top().elements);
    close();
    return put(std::move(value));
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) {
    if (!error_) {
      // The library's texts begin with a bracketed tag of its own; keep the words after it.
      std::string_view text = error.what();
      if (text.starts_with('[')) {
        const auto close_at = text.find("] ");
        if (close_at != std::string_view::npos) text.remove_prefix(close_at + 2);
      }
      error_ = std::string(text);
    }
    return false;
  }

  [[nodiscard]] std::optional<std::string> error() const { return error_; }
  [[nodiscard]] ParsedText finish() && {
    return ParsedText(std::move(root_), std::move(duplicates_));
  }

 private:
  // Objects with more members than this look keys up through a hash index.
  static constexpr std::size_t kLinearKeys = 8;

  struct Frame {
    bool is_object = false;
    std::vector<std::pair<std::string, Json>> members;
    std::vector<bool> repeated;
    std::size_t slot = 0;
    std::vector<Json> elements;
    // Name to position in `members`; empty until the ninth member arrives.
    std::unordered_map<std::string, std::size_t> index;

    std::optional<std::size_t> find(const std::string& name) const {
      if (members.size() <= kLinearKeys) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == name) return i;
        }
        return std::nullopt;
      }
      const auto found = index.find(name);
      if (found == index.end()) return std::nullopt;
      return found->second;
    }
    void index_last() {
      if (members.size() <= kLinearKeys) return;
      // The ninth member finds the index empty, so all nine are entered; from the tenth on only
      // the newest is added.
      if (index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
      } else {
        index.emplace(members.back().first, members.size() - 1);
      }
    }
    void reset(bool object) {
      is_object = object;
      members.clear();
      repeated.clear();
      slot = 0;
      elements.clear();
      index.clear();
    }
  };

  Frame& top() { return frames_[depth_ - 1]; }

  bool open(bool object) {
    // With 128 containers open a further one is refused, so 128 levels pass and the 129th fails.
    if (depth_ >= kMaxJsonDepth) {
      error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    // Frames are reused by later containers at the same depth. emplace_back may move them all, so
    // no Frame reference may be held across open.
    if (frames_.size() == depth_) frames_.emplace_back();
    frames_[depth_].reset(object);
    ++depth_;
    return true;
  }

  void close() { --depth_; }

  bool put(Json value) {
    if (depth_ == 0) {
      root_ = std::move(value);
      return true;
    }
    Frame& frame = top();
    if (!frame.is_object) {
      frame.elements.push_back(std::move(value));
      return true;
    }
    Json& target = frame.members[frame.slot].second;
    // A repeated key replaces the earlier value; an earlier container is kept alive so that its
    // member tables' addresses stay taken.
    if (target.is_structured()) duplicates_.replaced_.push_back(std::move(target));
    target = std::move(value);
    return true;
  }

  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  Json root_;
  DuplicateKeys duplicates_;
  std::optional<std::string> error_;
};

DecodeResult<ParsedText> parse_json_text(std::string_view text) {
  // Checked here because the library's lexer would skip a leading mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return decode_fail("byte-order mark at the start of the JSON text");
  }
  JsonTreeBuilder builder;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || builder.error()) {
    return decode_fail(builder.error().value_or("JSON text did not parse"));
  }
  return std::move(builder).finish();
}

// Indent -1 puts everything on one line; the replace handler avoids the exception that dump throws
// by default for invalid UTF-8.
std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace yav::base
