// Fuzzes the model file reader with any bytes. It must accept or refuse with FileError;
// whatever it accepts must write out and read back to the same model, bit for bit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io/file_error.h"
#include "io/model_file.h"

namespace linreg {
namespace {

// Aborts rather than returns, since the fuzzer records an input as failing when the process dies;
// the message tells which property broke.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// Compares representations, not values: 0.0 and -0.0 differ here though == calls them equal, and a
// NaN matches a NaN of the same bits.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace
}  // namespace linreg

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace linreg;
  // The explicit size keeps zero bytes inside the input, which would otherwise end the string
  // early.
  const std::string text(reinterpret_cast<const char*>(data), size);
  TrainedModel model;
  try {
    model = parseModel(text, "fuzz.json");
  } catch (const FileError&) {
    return 0;
  }
  // Outside the try, so a FileError on the text formatModel wrote escapes and counts as a failure,
  // not as a refusal.
  const TrainedModel back = parseModel(formatModel(model), "again.json");
  require(back.features == model.features && back.target == model.target, "the same names");
  // Checked before the loop, which indexes back's lists by the model's weight count.
  require(
      back.weights.size() == model.weights.size() && back.scaling.size() == model.scaling.size(),
      "the same lengths");
  for (std::size_t k = 0; k < model.weights.size(); ++k) {
    require(sameBits(back.weights[k], model.weights[k]), "the same weights");
    require(sameBits(back.scaling[k].minimum, model.scaling[k].minimum) &&
                sameBits(back.scaling[k].maximum, model.scaling[k].maximum),
            "the same scaling");
  }
  require(sameBits(back.bias, model.bias), "the same bias");
  require(sameBits(back.training.learningRate, model.training.learningRate) &&
              back.training.iterations == model.training.iterations &&
              back.training.rows == model.training.rows &&
              sameBits(back.training.cost, model.training.cost),
          "the same training summary");
  return 0;
}
