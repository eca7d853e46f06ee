// A program with one deliberate fault, named by its argument, for a
// sanitizer build to catch: "overflow" (a signed integer overflow), "float"
// (a double converted to an integer type that cannot hold it), "heap" (a
// read past an allocation), "none" (no fault). It exits 0 when nothing
// stopped it.
#include <climits>
#include <cstddef>
#include <string>

namespace {

// Volatile: the values are unknown to the compiler, so the fault stays.
volatile int top = INT_MAX;
volatile std::size_t count = 4;
volatile double huge = 1e300;

int signed_overflow() {
  int x = top;
  volatile int sum = x + 1;
  return sum;
}

long long float_cast_overflow() {
  volatile long long whole = static_cast<long long>(huge);
  return whole;
}

int read_past_the_end() {
  int* p = new int[count]();
  volatile int past = p[count];
  delete[] p;
  return past;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fault = argc > 1 ? argv[1] : "none";
  if (fault == "overflow") signed_overflow();
  if (fault == "float") float_cast_overflow();
  if (fault == "heap") read_past_the_end();
  return 0;
}
