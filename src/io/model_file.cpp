/*
 * Turns trained models into JSON text and back. Writing assembles the text by hand from small
 * formatters, leaves out members that do not apply, and throws std::invalid_argument for a value
 * JSON cannot hold. Reading parses the text twice, first to refuse repeated keys and then to build
 * the document, checks the format and version, reads what the targets share, and fills a copy of
 * that for each target. A ModelReader carries the text and its source through these steps, so that
 * a fault becomes a FileError with the line of the key to blame. A member added to one half needs
 * its counterpart in the other.
 */
#include "io/model_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <vector>

#include "io/file_error.h"
#include "io/number_text.h"

namespace linreg {

using nlohmann::json;

namespace {

// Both layouts write this string and checkFormatAndVersion compares against it, so changing it
// makes existing model files unreadable.
constexpr const char* kFormat = "linreg-model";

// JSON has no spelling for NaN or infinity, so such a value stops the writing here instead of
// producing text that parseJson would refuse later.
std::string jsonNumber(double v) {
  if (!std::isfinite(v)) {
    throw std::invalid_argument("the number " + formatNumber(v) +
                                " is not finite, which a model file cannot hold");
  }
  // "-0" would read back as the integer 0 and lose its sign.
  if (v == 0.0 && std::signbit(v)) return "-0.0";
  return formatNumber(v);
}

// Returns the string with its quotes and escapes, ready to be placed in the text. dump() throws
// type_error for bytes that are not UTF-8; `what` says in the message which kind of string was at
// fault.
std::string jsonString(const std::string& s, const char* what) {
  try {
    return json(s).dump();
  } catch (const json::type_error&) {
    throw std::invalid_argument(std::string(what) + " " + quoteText(s) +
                                " is not valid UTF-8, which a model file cannot hold");
  }
}

// `format` must return a std::string, since the separator before it is a plain character pointer.
// An empty vector gives "[]", and two items a and b give "[a, b]".
template <typename T, typename Format>
std::string jsonArray(const std::vector<T>& items, Format format) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + format(items[i]);
  return out + "]";
}

/// The line of `"key":` in `text`, or 0: a guide for messages, since the parsed value
/// no longer knows where it stood.
long lineOfKey(const std::string& text, const std::string& key) {
  // checkFormatAndVersion passes an empty key when the document as a whole is at fault; 0 then
  // keeps the line out of the message.
  if (key.empty()) return 0;
  const std::string quoted = "\"" + key + "\"";
  for (std::size_t at = text.find(quoted); at != std::string::npos;
       at = text.find(quoted, at + 1)) {
    std::size_t after = at + quoted.size();
    while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after])) != 0)
      ++after;
    if (after < text.size() && text[after] == ':' && (at == 0 || text[at - 1] != '\\')) {
      return 1 + static_cast<long>(
                     std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    }
  }
  return 0;
}

/// Reads the parsed document, naming the key to blame in each message.
class ModelReader {
 public:
  // Keeps references only, so both strings must outlive the reader; parseModels holds them for the
  // whole call.
  ModelReader(const std::string& text, const std::string& source) : text_(text), source_(source) {}

  // Being noreturn lets the callers go on to use a value right after the check, as member does
  // with its iterator.
  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    throw FileError(source_, lineOfKey(text_, key), what);
  }

  [[nodiscard]] const json& member(const json& object, const std::string& key) const {
    const auto it = object.find(key);
    if (it == object.end()) fail(key, "the model has no " + quoteText(key));
    return *it;
  }

  // Accepts whole numbers too, converted to double. `key` only finds the line, while `what` words
  // the message, so an array's entry can be described by its position and still be found by the
  // array's key.
  [[nodiscard]] double finite(const json& value, const std::string& key,
                              const std::string& what) const {
    if (!value.is_number()) fail(key, what + " is not a number");
    const auto v = value.get<double>();
    if (!std::isfinite(v)) fail(key, what + " is not a finite number");
    return v;
  }

  // `most` must not be negative, because it is compared as unsigned. A number written as 3.0 is a
  // floating value to the parser and is refused, while 3 is accepted.
  [[nodiscard]] long long integer(const json& value, const std::string& key, long long least,
                                  long long most) const {
    if (!value.is_number_integer()) fail(key, quoteText(key) + " is not a whole number");
    // An unsigned value above the signed range is too large whatever it is.
    if (value.is_number_unsigned() &&
        value.get<unsigned long long>() > static_cast<unsigned long long>(most)) {
      fail(key, quoteText(key) + " is larger than " + std::to_string(most));
    }
    // The unsigned check has to come first: 9223372036854775808 does not fit a long long and would
    // turn negative in this conversion.
    const auto v = value.get<long long>();
    if (v < least || v > most) {
      fail(key, quoteText(key) + " must lie between " + std::to_string(least) + " and " +
                    std::to_string(most) + ", not " + std::to_string(v));
    }
    return v;
  }

  // Refuses the empty string as well. Levels of a categorical column are therefore not read
  // through here, since an empty level is allowed.
  [[nodiscard]] std::string string(const json& value, const std::string& key,
                                   const std::string& what) const {
    if (!value.is_string()) fail(key, what + " is not a string");
    auto s = value.get<std::string>();
    if (s.empty()) fail(key, what + " is empty");
    return s;
  }

  // Must pass before an array is indexed by feature: operator[] on a const json array does not
  // check its bounds.
  void lengthsAgree(const json& a, const std::string& key, std::size_t n) const {
    if (a.size() != n) {
      fail(key, quoteText(key) + " has " + std::to_string(a.size()) +
                    " entries, but \"features\" has " + std::to_string(n));
    }
  }

  [[nodiscard]] const json& array(const json& object, const std::string& key) const {
    const json& value = member(object, key);
    if (!value.is_array()) fail(key, quoteText(key) + " is not an array");
    return value;
  }

 private:
  // Searched again by lineOfKey when a check fails; reading a good file costs no search.
  const std::string& text_;
  const std::string& source_;
};

/// The "statistics" member, with its newline and indentation, or nothing.
std::string formatStatistics(const std::optional<FitStatistics>& statistics) {
  // Nothing at all, not even a comma, when the model has no statistics: the comma before the
  // member is part of what is returned, so the caller can append it blindly.
  if (!statistics) return "";
  const FitStatistics& s = *statistics;
  // The rank must not exceed the rows, or this unsigned difference wraps round. With 10 rows and
  // rank 3 it is 7.
  const std::size_t dfResid = s.rows - s.rank;
  std::string out = ",\n  \"statistics\": {\"df_resid\": " + std::to_string(dfResid) +
                    ", \"rank\": " + std::to_string(s.rank);
  // With as many rows as the rank there is no degree of freedom left to divide by, so sigma2 is
  // left out. Otherwise a residual sum of 14 over 7 degrees gives 2. It is derived from two other
  // members, and readStatistics does not read it back.
  if (dfResid > 0) {
    out += ", \"sigma2\": " + jsonNumber(s.residualSquares / static_cast<double>(dfResid));
  }
  out += ", \"residual_ss\": " + jsonNumber(s.residualSquares) +
         ", \"target_mean\": " + jsonNumber(s.targetMean) +
         ", \"target_ss\": " + jsonNumber(s.targetSquares);
  // Left out at 0, in which case the reader keeps the field's initial value. versionFor takes a
  // value other than 0 as a sign of a weighted fit.
  if (s.logWeightSum != 0.0) out += ", \"log_weight_sum\": " + jsonNumber(s.logWeightSum);
  out += ",\n    \"aliased\": " +
         jsonArray(s.aliased, [](bool a) { return std::string(a ? "true" : "false"); }) +
         ",\n    \"parameters\": " + jsonArray(s.parameters, jsonNumber);
  // The covariance is optional; when there is one it must hold p * p numbers, row after row, for p
  // parameters.
  if (!s.covariance.empty()) {
    const std::size_t p = s.parameters.size();
    out += ",\n    \"covariance\": [";
    for (std::size_t i = 0; i < p; ++i) {
      // Row i starts at i * p: with 3 parameters, row 1 takes the entries 3, 4 and 5.
      // readStatistics appends the rows in the same order.
      const std::vector<double> row(s.covariance.begin() + static_cast<std::ptrdiff_t>(i * p),
                                    s.covariance.begin() + static_cast<std::ptrdiff_t>(i * p + p));
      out += (i > 0 ? ",\n      " : "\n      ") + jsonArray(row, jsonNumber);
    }
    out += "\n    ]";
  }
  return out + "}";
}

}  // namespace

// Runs the conversion that the writer would run on each name and drops the text, so a name that is
// not UTF-8 throws the writer's std::invalid_argument without a model having to exist.
void checkNames(const std::vector<std::string>& features, const std::string& target) {
  for (const std::string& name : features) (void)jsonString(name, "the column name");
  (void)jsonString(target, "the column name");
}

namespace {

/// The oldest format that holds what `models` have, so that a reader that knows only version 1
/// still reads every model that version 1 can describe: 3 for several targets, 2 for what
/// version 1 has no key for (a target scale, categorical columns, no intercept, weights, the
/// coefficients held at 0 or more).
int versionFor(const std::vector<TrainedModel>& models) {
  // Several targets settle it, whatever else the models hold. The list must not be empty, which
  // formatModels makes sure of before it calls.
  if (models.size() > 1) return 3;
  const TrainedModel& model = models.front();
  // Either sign is enough: a weights column named in the training record, or a sum of log weights
  // in the statistics that is not 0.
  const bool weighted = model.training.weights.has_value() ||
                        (model.statistics && model.statistics->logWeightSum != 0.0);
  // Each condition here matches a member that the formatters write only in that case. A new
  // optional member that version 1 readers would have to understand belongs in this test too.
  return model.training.targetScale != 1.0 || !model.categorical.empty() || !model.intercept ||
                 weighted || model.positive
             ? 2
             : 1;
}

/// The "categorical" member, with its newline and indentation, or nothing.
std::string formatCategorical(const std::vector<Categorical>& categorical) {
  // A table without categorical columns gets no member at all, which keeps it within version 1.
  if (categorical.empty()) return "";
  // A wrapper of its own, so that a bad string is reported as a level and not as a column name.
  const auto name = [](const std::string& s) { return jsonString(s, "the level"); };
  std::string out = ",\n  \"categorical\": [";
  for (std::size_t c = 0; c < categorical.size(); ++c) {
    out += std::string(c > 0 ? "," : "") +
           "\n    {\"column\": " + jsonString(categorical[c].column, "the column name") +
           ", \"levels\": " + jsonArray(categorical[c].levels, name) + "}";
  }
  return out + "\n  ]";
}

}  // namespace

namespace {

// The first four members are required by readTraining; the others are written only when the record
// has them, and a target scale of 1 counts as having none. A false `converged` or `checked` is
// still written, since false and unknown are different answers.
std::string formatTraining(const TrainingRecord& t) {
  return "{\"learning_rate\": " + jsonNumber(t.learningRate) +
         ", \"iterations\": " + std::to_string(t.iterations) +
         ", \"rows\": " + std::to_string(t.rows) + ", \"cost\": " + jsonNumber(t.cost) +
         (t.targetScale != 1.0 ? ", \"target_scale\": " + jsonNumber(t.targetScale)
                               : std::string()) +
         (t.converged ? std::string(", \"converged\": ") + (*t.converged ? "true" : "false")
                      : std::string()) +
         (t.rank ? ", \"rank\": " + std::to_string(*t.rank) : std::string()) +
         (t.seDistance ? ", \"se_distance\": " + jsonNumber(*t.seDistance) : std::string()) +
         (t.r2Gap ? ", \"r2_gap\": " + jsonNumber(*t.r2Gap) : std::string()) +
         (t.checked ? std::string(", \"checked\": ") + (*t.checked ? "true" : "false")
                    : std::string()) +
         (t.dropped ? ", \"dropped\": " + std::to_string(*t.dropped) : std::string()) +
         (t.weights ? ", \"weights\": " + jsonString(*t.weights, "the column name")
                    : std::string()) +
         (t.passes ? ", \"passes\": " + std::to_string(*t.passes) : std::string()) + "}";
}

// `indent` is the indentation of the line that holds the key: the entries go two spaces deeper and
// the closing bracket returns to it. Without features the result is "[]" on the same line.
std::string formatScaling(const FeatureRanges& ranges, const std::string& indent) {
  const auto range = [](const ColumnRange& r) {
    return "{\"minimum\": " + jsonNumber(r.minimum) + ", \"maximum\": " + jsonNumber(r.maximum) +
           "}";
  };
  std::string out = "[";
  for (std::size_t j = 0; j < ranges.size(); ++j) {
    out += (j > 0 ? ",\n" : "\n") + indent + "  " + range(ranges[j]);
  }
  return out + (ranges.empty() ? "]" : "\n" + indent + "]");
}

/// `text` with each line after the first indented by `extra` more.
std::string indented(std::string text, const std::string& extra) {
  // The search resumes just after the newline it handled, at the inserted text, so `extra` must
  // not contain a newline or the loop would not end.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    text.insert(at + 1, extra);
  }
  return text;
}

// A plain function so that it can be handed to jsonArray as the formatter of a list of names.
std::string name(const std::string& s) { return jsonString(s, "the column name"); }

/// A model of one target, in version 1's layout (and its members where it has them).
std::string formatOne(const TrainedModel& model) {
  // "intercept" appears only when it is false and "positive" only when it is true, the cases in
  // which versionFor answers 2. The member order is for people who read the file; the reader finds
  // members by key.
  return "{\n  \"format\": \"" + std::string(kFormat) +
         "\",\n  \"version\": " + std::to_string(versionFor({model})) +
         ",\n  \"features\": " + jsonArray(model.features, name) +
         formatCategorical(model.categorical) + ",\n  \"target\": " + name(model.target) +
         ",\n  \"scaling\": " + formatScaling(model.scaling, "  ") +
         (model.intercept ? std::string() : ",\n  \"intercept\": false") +
         ",\n  \"weights\": " + jsonArray(model.weights, jsonNumber) +
         ",\n  \"bias\": " + jsonNumber(model.bias) +
         ",\n  \"solver\": " + jsonString(model.solver, "the solver") +
         ",\n  \"l2\": " + jsonNumber(model.l2) +
         (model.positive ? std::string(",\n  \"positive\": true") : std::string()) +
         ",\n  \"training\": " + formatTraining(model.training) +
         formatStatistics(model.statistics) + "\n}\n";
}

}  // namespace

std::string formatModel(const TrainedModel& model) { return formatOne(model); }

// Throws std::invalid_argument for an empty list or for models that disagree on what the file
// states once.
std::string formatModels(const std::vector<TrainedModel>& models) {
  if (models.empty()) throw std::invalid_argument("no model to write");
  // One model keeps the single-target layout, so the result is the same text as formatModel gives
  // and older readers can still take it.
  if (models.size() == 1) return formatOne(models.front());
  const TrainedModel& first = models.front();
  // The shared members below are taken from the first model alone, so a difference in another one
  // would be lost without a word if it were not refused here.
  for (const TrainedModel& m : models) {
    // The sizes are compared first because this form of std::equal assumes that the second range
    // is at least as long as the first. The bounds must be equal exactly, not nearly.
    const bool sameScaling = m.scaling.size() == first.scaling.size() &&
                             std::equal(m.scaling.begin(), m.scaling.end(), first.scaling.begin(),
                                        [](const ColumnRange& a, const ColumnRange& b) {
                                          return a.minimum == b.minimum && a.maximum == b.maximum;
                                        });
    if (m.features != first.features || !sameScaling || m.intercept != first.intercept ||
        m.solver != first.solver || m.l2 != first.l2 || m.positive != first.positive) {
      throw std::invalid_argument(
          "the models of one file must share their features, scaling and solver");
    }
  }
  // What the targets share once, then each target's own parts.
  std::string out = "{\n  \"format\": \"" + std::string(kFormat) +
                    "\",\n  \"version\": " + std::to_string(versionFor(models)) +
                    ",\n  \"features\": " + jsonArray(first.features, name) +
                    formatCategorical(first.categorical) +
                    ",\n  \"scaling\": " + formatScaling(first.scaling, "  ") +
                    (first.intercept ? std::string() : ",\n  \"intercept\": false") +
                    ",\n  \"solver\": " + jsonString(first.solver, "the solver") +
                    ",\n  \"l2\": " + jsonNumber(first.l2) +
                    (first.positive ? std::string(",\n  \"positive\": true") : std::string()) +
                    ",\n  \"targets\": [";
  for (std::size_t t = 0; t < models.size(); ++t) {
    const TrainedModel& m = models[t];
    // formatStatistics indents for the top level by 2 spaces; 3 more make the 5 that line up with
    // the other members of a target's entry.
    out += std::string(t > 0 ? "," : "") + "\n    {\"target\": " + name(m.target) +
           ",\n     \"weights\": " + jsonArray(m.weights, jsonNumber) +
           ",\n     \"bias\": " + jsonNumber(m.bias) +
           ",\n     \"training\": " + formatTraining(m.training) +
           indented(formatStatistics(m.statistics), "   ") + "}";
  }
  return out + "\n  ]\n}\n";
}

namespace {

/// The line of the `occurrence`th (from 0) `"key":` in `text`, or 0.
long lineOfKeyAt(const std::string& text, const std::string& key, std::size_t occurrence) {
  // Matches keys by the same test as lineOfKey. The two must agree on what counts as a key for
  // their line numbers to mean the same.
  const std::string quoted = "\"" + key + "\"";
  for (std::size_t at = text.find(quoted); at != std::string::npos;
       at = text.find(quoted, at + 1)) {
    std::size_t after = at + quoted.size();
    while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after])) != 0) {
      ++after;
    }
    // Skips a string value or an escaped quote before the count goes down, so only real keys use
    // up an occurrence.
    if (after >= text.size() || text[after] != ':' || (at > 0 && text[at - 1] == '\\')) continue;
    // The count is compared before it is lowered: for occurrence 1 the first key lowers it to 0
    // and the second one returns its line.
    if (occurrence-- == 0) {
      return 1 + static_cast<long>(
                     std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    }
  }
  return 0;
}

/// Refuses an object that names a key twice: which of the two a reader takes is nothing a
/// file should leave to it. A pass of its own, since a parser's callback on every value costs
/// a scan of the enclosing array at each object's end, quadratic in a wide model's scaling.
class DuplicateKeys : public json::json_sax_t {
 public:
  DuplicateKeys(const std::string& text, const std::string& source)
      : text_(text), source_(source) {}

  // Opens an empty key set for the object, which end_object drops again. Sibling objects thus
  // never see each other's keys, and each scaling entry can have its own "minimum".
  bool start_object(std::size_t /*size*/) override {
    keys_.emplace_back();
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  // Two records serve two ends: the set on top of the stack decides whether the key repeats in
  // this object, and the count over the whole document says which occurrence to look for. In {"a":
  // {"b": 1}, "c": {"b": 2, "b": 3}} the last "b" is occurrence 2, and its line is reported
  // although the first repeat in the text is a legal one.
  bool key(string_t& key) override {
    const std::size_t occurrence = seen_[key]++;
    if (!keys_.back().insert(key).second) {
      // The exception leaves through sax_parse, which ends the pass at once.
      throw FileError(
          source_, lineOfKeyAt(text_, key, occurrence),
          "not a model file: the key " + quoteText(key) + " stands twice in one object");
    }
    return true;
  }
  // Values do not matter to this check; returning true here and in the handlers below keeps the
  // parser going.
  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool start_array(std::size_t /*size*/) override { return true; }
  bool end_array() override { return true; }
  // The parse that builds the document reports the fault.
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const json::exception& /*fault*/) override {
    // Stops the pass without throwing, so that the message comes from parseJson, which can work
    // out a line for it.
    return false;
  }

 private:
  const std::string& text_;
  const std::string& source_;
  // The back is the innermost open object. A key event comes only inside an object, so key() finds
  // the stack filled.
  std::vector<std::set<std::string>> keys_;  // of each open object, outermost first
  std::map<std::string, std::size_t> seen_;  // how often each key has come, in any object
};

json parseJson(const std::string& text, const std::string& source) {
  DuplicateKeys duplicates(text, source);
  // The result is ignored on purpose: malformed text ends this pass early, and the parse below
  // meets the same fault and reports it. A repeated key that stands before the fault is reported
  // instead of it.
  json::sax_parse(text, &duplicates);
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // nlohmann says "[json.exception.parse_error.101] parse error at line L, column C: why".
    std::string why = e.what();
    const std::size_t cut = why.find(": ", why.find("column"));
    if (cut != std::string::npos) why = why.substr(cut + 2);
    // The parser's byte position counts from 1, so position 5 leaves 4 characters before the fault
    // to search for newlines. Position 0 is kept from wrapping, and the text's size is the upper
    // bound because a fault at the end of the input lies past the last character.
    const std::size_t upTo = std::min(text.size(), e.byte > 0 ? e.byte - 1 : 0);
    const long line = 1 + static_cast<long>(std::count(
                              text.begin(), text.begin() + static_cast<long>(upTo), '\n'));
    throw FileError(source, line, "not a model file: the JSON is malformed: " + why);
  } catch (const json::out_of_range& e) {
    // A number beyond a double's range, such as 1e999; nlohmann gives no position for it.
    std::string why = e.what();
    // Cuts the library's bracketed prefix, or keeps the whole message if there is none.
    const std::size_t cut = why.find("] ");
    throw FileError(
        source, 0,
        "a number is not finite: " + (cut == std::string::npos ? why : why.substr(cut + 2)));
  }
}

// Runs before any other member is read, so a file of another kind or from a newer program gets a
// message about that and not about some member it lacks. The version is not passed on: the later
// readers go by which members are present.
void checkFormatAndVersion(const json& doc, const ModelReader& r) {
  // find and the member lookups that follow rely on the document being an object.
  if (!doc.is_object()) r.fail("", "not a model file: the JSON is not an object");
  const auto format = doc.find("format");
  if (format == doc.end() || *format != kFormat) {
    r.fail("format", std::string(R"(not a model file: "format" is not ")") + kFormat + "\"");
  }
  const json& version = r.member(doc, "version");
  if (!version.is_number_integer()) r.fail("version", "\"version\" is not a whole number");
  // nlohmann holds a non-negative integer as unsigned, and a huge one only so.
  const bool newer = version.is_number_unsigned()
                         ? version.get<unsigned long long>() > kModelFormatVersion
                         : version.get<long long>() > kModelFormatVersion;
  // A version exactly at kModelFormatVersion is still read.
  if (newer) {
    r.fail("version", "the model file has format version " + version.dump() +
                          ", newer than this linreg reads (" + std::to_string(kModelFormatVersion) +
                          "); a newer linreg wrote it");
  }
  // Larger values are gone by now, so the conversion cannot overflow; what is left to refuse is 0
  // and negative numbers.
  if (version.get<long long>() < 1) {
    r.fail("version", "format version " + version.dump() + " does not exist");
  }
}

/// The "categorical" member: each column's levels, unique and at least one.
std::vector<Categorical> readCategorical(const json& doc, const ModelReader& r) {
  // Called only when the member exists. Levels keep the order in which the file lists them, and
  // the set beside them serves only to find repeats.
  std::vector<Categorical> out;
  for (const json& entry : r.array(doc, "categorical")) {
    if (!entry.is_object()) r.fail("categorical", "an entry of \"categorical\" is not an object");
    Categorical c;
    c.column = r.string(r.member(entry, "column"), "categorical", "a categorical column's name");
    std::set<std::string> seen;
    for (const json& level : r.array(entry, "levels")) {
      // Checked by hand instead of with ModelReader::string, which would refuse an empty level.
      if (!level.is_string()) r.fail("levels", "a level is not a string");
      c.levels.push_back(level.get<std::string>());
      if (!seen.insert(c.levels.back()).second) {
        r.fail("levels", "the level " + quoteText(c.levels.back()) + " of " + quoteText(c.column) +
                             " is named twice");
      }
    }
    if (c.levels.empty()) r.fail("levels", quoteText(c.column) + " has no levels");
    out.push_back(std::move(c));
  }
  return out;
}

// Gives one range per feature, in feature order; `n` is the number of names already read.
FeatureRanges readScaling(const json& doc, const ModelReader& r, std::size_t n) {
  const json& scaling = r.array(doc, "scaling");
  r.lengthsAgree(scaling, "scaling", n);
  FeatureRanges ranges;
  for (std::size_t j = 0; j < n; ++j) {
    const json& entry = scaling[j];
    // Counted from 1 in messages. Faults in an entry are mostly blamed on "scaling", because
    // "minimum" and "maximum" occur once per entry and a search for them would stop at the first.
    const std::string which = "scaling entry " + std::to_string(j + 1);
    if (!entry.is_object()) r.fail("scaling", which + " is not an object");
    ColumnRange range{};
    range.minimum = r.finite(r.member(entry, "minimum"), "scaling", which + ": \"minimum\"");
    range.maximum = r.finite(r.member(entry, "maximum"), "scaling", which + ": \"maximum\"");
    // Equal bounds pass, as a column with a single value has them.
    if (range.minimum > range.maximum) {
      r.fail("scaling", which + R"(: "minimum" is above "maximum")");
    }
    ranges.push_back(range);
  }
  return ranges;
}

// Reads from the document itself or from an entry of "targets", whichever holds the target's
// members. Optional members that are absent leave their fields as TrainingRecord sets them.
TrainingRecord readTraining(const json& doc, const ModelReader& r) {
  const json& training = r.member(doc, "training");
  if (!training.is_object()) r.fail("training", "\"training\" is not an object");
  TrainingRecord t;
  t.learningRate =
      r.finite(r.member(training, "learning_rate"), "learning_rate", "\"learning_rate\"");
  // The upper limit makes the narrowing to int lossless.
  t.iterations = static_cast<int>(r.integer(r.member(training, "iterations"), "iterations", 0,
                                            std::numeric_limits<int>::max()));
  // At least one row is required, and readStatistics depends on it: the rank it reads must lie
  // between 1 and the smaller of the parameters and the rows.
  t.rows = r.integer(r.member(training, "rows"), "rows", 1, std::numeric_limits<long long>::max());
  t.cost = r.finite(r.member(training, "cost"), "cost", "\"cost\"");
  // Written only where they apply, and not at all by earlier versions.
  if (const auto converged = training.find("converged"); converged != training.end()) {
    if (!converged->is_boolean()) r.fail("converged", "\"converged\" is not true or false");
    t.converged = converged->get<bool>();
  }
  // The presence test is needed: operator[] on a const json object must not be given a key that is
  // absent.
  if (training.contains("rank")) {
    t.rank = r.integer(training["rank"], "rank", 0, std::numeric_limits<int>::max());
  }
  if (training.contains("target_scale")) {
    t.targetScale = r.finite(training["target_scale"], "target_scale", "\"target_scale\"");
    int exponent = 0;
    // frexp splits off a fraction from 0.5 up to 1, which is exactly 0.5 for powers of two alone:
    // 8 is 0.5 * 2^4 and passes, 6 is 0.75 * 2^3 and does not.
    if (!(t.targetScale >= 1.0) || std::frexp(t.targetScale, &exponent) != 0.5) {
      r.fail("target_scale", "\"target_scale\" is not a power of two, 1 or more");
    }
  }
  // Gradient descent's check against least squares, in files from after it was kept.
  if (training.contains("se_distance")) {
    t.seDistance = r.finite(training["se_distance"], "se_distance", "\"se_distance\"");
    if (*t.seDistance < 0) r.fail("se_distance", "\"se_distance\" is negative");
  }
  if (training.contains("r2_gap")) {
    t.r2Gap = r.finite(training["r2_gap"], "r2_gap", "\"r2_gap\"");
  }
  // The dependence goes one way: "r2_gap" may stand without "se_distance".
  if (t.seDistance && !t.r2Gap) r.fail("se_distance", R"("se_distance" comes without "r2_gap")");
  if (training.contains("weights")) {
    t.weights = r.string(training["weights"], "weights", "the weights' column");
  }
  if (training.contains("dropped")) {
    t.dropped = r.integer(training["dropped"], "dropped", 0, std::numeric_limits<long long>::max());
  }
  if (const auto checked = training.find("checked"); checked != training.end()) {
    if (!checked->is_boolean()) r.fail("checked", "\"checked\" is not true or false");
    t.checked = checked->get<bool>();
  }
  // A count below 2 is refused, so whoever fills this field must leave it unset in that case or
  // the written file will not read back.
  if (training.contains("passes")) {
    t.passes = r.integer(training["passes"], "passes", 2, std::numeric_limits<long long>::max());
  }
  return t;
}

/// The "statistics" member, checked against the model it describes: p = n + 1 parameters, the
/// rank at most p and the rows, and a residual degree of freedom for each row beyond the rank.
FitStatistics readStatistics(const json& doc, const ModelReader& r, std::size_t n, long long rows) {
  // The caller must have checked that the member exists. The rows come from the training record,
  // since the statistics do not repeat them.
  const json& stats = doc["statistics"];
  if (!stats.is_object()) r.fail("statistics", "\"statistics\" is not an object");
  FitStatistics s;
  // One more than the features, for a model without an intercept too: the arrays below keep the
  // same length either way.
  const std::size_t p = n + 1;
  s.rows = static_cast<std::size_t>(rows);
  // Capping the rank at the rows keeps the subtraction below from wrapping. With 5 features and 3
  // rows, p is 6 and the rank may be at most 3.
  s.rank =
      static_cast<std::size_t>(r.integer(r.member(stats, "rank"), "rank", 1,
                                         static_cast<long long>(std::min<std::size_t>(p, s.rows))));
  const long long dfResid =
      r.integer(r.member(stats, "df_resid"), "df_resid", 0, std::numeric_limits<long long>::max());
  // The file states a value that follows from two others, so it must agree: 10 rows of rank 3
  // leave 7 and nothing else.
  if (static_cast<std::size_t>(dfResid) != s.rows - s.rank) {
    r.fail("df_resid", "\"df_resid\" is " + std::to_string(dfResid) +
                           ", but the rows less the rank are " + std::to_string(s.rows - s.rank));
  }
  s.residualSquares = r.finite(r.member(stats, "residual_ss"), "residual_ss", "\"residual_ss\"");
  s.targetMean = r.finite(r.member(stats, "target_mean"), "target_mean", "\"target_mean\"");
  s.targetSquares = r.finite(r.member(stats, "target_ss"), "target_ss", "\"target_ss\"");
  if (s.residualSquares < 0 || s.targetSquares < 0) {
    // Names the residual sum when both are negative.
    r.fail(s.residualSquares < 0 ? "residual_ss" : "target_ss", "a sum of squares is negative");
  }
  if (stats.contains("log_weight_sum")) {
    s.logWeightSum = r.finite(stats["log_weight_sum"], "log_weight_sum", "\"log_weight_sum\"");
  }
  const json& aliased = r.array(stats, "aliased");
  if (aliased.size() != p) {
    r.fail("aliased", "\"aliased\" has " + std::to_string(aliased.size()) +
                          " entries, but the model has " + std::to_string(p) + " parameters");
  }
  for (const json& a : aliased) {
    if (!a.is_boolean()) r.fail("aliased", "an entry of \"aliased\" is not true or false");
    s.aliased.push_back(a.get<bool>());
  }
  const json& parameters = r.array(stats, "parameters");
  if (parameters.size() != p) {
    r.fail("parameters", "\"parameters\" has " + std::to_string(parameters.size()) +
                             " entries, but the model has " + std::to_string(p) + " parameters");
  }
  for (const json& v : parameters) s.parameters.push_back(r.finite(v, "parameters", "a parameter"));
  if (stats.contains("covariance")) {
    const json& rowsOf = r.array(stats, "covariance");
    // Settles the shape before any number is read. Testing is_array before the size matters, since
    // an object of p members would have the right size too.
    bool square = rowsOf.size() == p;
    for (const json& row : rowsOf) square = square && row.is_array() && row.size() == p;
    if (!square) {
      r.fail("covariance", "\"covariance\" is not " + std::to_string(p) + " rows of " +
                               std::to_string(p) + " numbers");
    }
    for (const json& row : rowsOf) {
      // Flattened row after row, so entry (i, j) ends up at i * p + j, where formatStatistics
      // looks for it.
      for (const json& v : row) s.covariance.push_back(r.finite(v, "covariance", "a covariance"));
    }
  }
  return s;
}

}  // namespace

namespace {

/// One target's parts, from the document itself (one target) or an entry of "targets", into a
/// copy of what the targets share.
TrainedModel readTarget(const json& object, const ModelReader& r, const TrainedModel& shared) {
  if (!object.is_object()) r.fail("targets", "an entry of \"targets\" is not an object");
  // The copy must arrive with no weights in it, because they are appended below; readShared leaves
  // them empty.
  TrainedModel model = shared;
  const std::size_t n = model.features.size();
  model.target = r.string(r.member(object, "target"), "target", "\"target\"");
  const json& weights = r.array(object, "weights");
  r.lengthsAgree(weights, "weights", n);
  for (std::size_t k = 0; k < n; ++k) {
    model.weights.push_back(r.finite(weights[k], "weights", "weight " + std::to_string(k + 1)));
  }
  model.bias = r.finite(r.member(object, "bias"), "bias", "\"bias\"");
  // Without an intercept a bias has nothing to stand for, so only 0 is accepted; -0.0 compares
  // equal and passes.
  if (!model.intercept && model.bias != 0.0) {
    r.fail("bias", "a model without an intercept has a bias that is not 0");
  }
  model.training = readTraining(object, r);
  // An empty answer means that the model can be used. It is asked once the weights, the bias and
  // the training record are filled in.
  if (const std::string why = whyNotFinite(model); !why.empty()) {
    r.fail("weights", "the model cannot predict: " + why);
  }
  if (object.contains("statistics")) {
    // Must follow the training record, whose row count it is checked against.
    model.statistics = readStatistics(object, r, n, model.training.rows);
    // The statistics member holds neither of these two, so they are copied from the model to keep
    // both in step.
    model.statistics->targetScale = model.training.targetScale;
    model.statistics->intercept = model.intercept;
  }
  return model;
}

/// What every target's model shares: the features, their levels and scaling, the intercept,
/// the solver and its options.
TrainedModel readShared(const json& doc, const ModelReader& r) {
  TrainedModel shared;
  // Names must be unique, so that a column matched by name belongs to one feature.
  std::set<std::string> seen;
  for (const json& f : r.array(doc, "features")) {
    shared.features.push_back(r.string(f, "features", "a feature name"));
    if (!seen.insert(shared.features.back()).second) {
      r.fail("features", "the feature " + quoteText(shared.features.back()) + " is named twice");
    }
  }
  // The feature count is what the scaling, and later each target's weights and statistics, are
  // checked against, so the features have to be read first.
  const std::size_t n = shared.features.size();
  if (doc.contains("categorical")) shared.categorical = readCategorical(doc, r);
  shared.scaling = readScaling(doc, r, n);
  if (const auto intercept = doc.find("intercept"); intercept != doc.end()) {
    if (!intercept->is_boolean()) r.fail("intercept", "\"intercept\" is not true or false");
    shared.intercept = intercept->get<bool>();
  }
  // Needs both the scaling and the intercept flag, so it comes after the two are read. Only the
  // minimum is bound to 0; the maximum is free.
  if (!shared.intercept) {
    for (const ColumnRange& range : shared.scaling) {
      if (range.minimum != 0.0) {
        r.fail("scaling",
               "a model without an intercept has a scaling entry whose \"minimum\" "
               "is not 0");
      }
    }
  }
  // Earlier versions wrote neither: their models are gradient descent's without ridge.
  if (doc.contains("solver")) {
    // The name is checked against the two known solvers here, so a new one must be added to this
    // test before its files can be read.
    shared.solver = r.string(doc["solver"], "solver", "\"solver\"");
    if (shared.solver != "gd" && shared.solver != "exact") {
      r.fail("solver",
             "the solver " + quoteText(shared.solver) + R"( is neither "gd" nor "exact")");
    }
  }
  if (doc.contains("l2")) {
    shared.l2 = r.finite(doc["l2"], "l2", "\"l2\"");
    if (shared.l2 < 0) r.fail("l2", "\"l2\" is negative");
  }
  if (const auto positive = doc.find("positive"); positive != doc.end()) {
    if (!positive->is_boolean()) r.fail("positive", "\"positive\" is not true or false");
    shared.positive = positive->get<bool>();
  }
  return shared;
}

}  // namespace

std::vector<TrainedModel> parseModels(const std::string& text, const std::string& source) {
  const json doc = parseJson(text, source);
  const ModelReader r(text, source);
  checkFormatAndVersion(doc, r);
  const TrainedModel shared = readShared(doc, r);
  std::vector<TrainedModel> models;
  // The presence of "targets" chooses the layout, not the version number. Without it the document
  // itself plays the part of the one entry.
  if (!doc.contains("targets")) {
    models.push_back(readTarget(doc, r, shared));
    return models;
  }
  std::set<std::string> targets;
  for (const json& entry : r.array(doc, "targets")) {
    models.push_back(readTarget(entry, r, shared));
    // Inserted after the model is read, so a fault within a repeated entry is reported before the
    // repetition.
    if (!targets.insert(models.back().target).second) {
      r.fail("targets", "the target " + quoteText(models.back().target) + " is named twice");
    }
  }
  // An empty array would otherwise return no models, and callers can count on at least one.
  if (models.empty()) r.fail("targets", "\"targets\" is empty");
  return models;
}

TrainedModel parseModel(const std::string& text, const std::string& source) {
  std::vector<TrainedModel> models = parseModels(text, source);
  // Counts models, not layouts: a "targets" array with a single entry is accepted. No line is
  // given, as the fault is not in any one place.
  if (models.size() != 1) {
    throw FileError(source, 0,
                    "the model file holds " + std::to_string(models.size()) +
                        " targets' models, where one was expected");
  }
  return std::move(models.front());
}

}  // namespace linreg
