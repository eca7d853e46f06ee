// A program with one deliberate fault, named by its argument, for a
// sanitizer build to catch: "overflow" (a signed integer overflow), "float"
// (a double converted to an integer type that cannot hold it), "heap" (a
// read past an allocation), "race" (two threads writing one value without a
// lock), "none" (no fault). It exits 0 when nothing stopped it.
#include <climits>
#include <cstddef>
#include <string>
#include <thread>

namespace {

// Volatile: the values are unknown to the compiler, so the fault stays.
volatile int top = INT_MAX;
volatile std::size_t count = 4;
volatile double huge = 1e300;
// Not atomic and never locked: both threads write it.
int shared_total = 0;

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

int data_race() {
  auto add = [] { shared_total = shared_total + 1; };
  std::thread a(add);
  std::thread b(add);
  a.join();
  b.join();
  return shared_total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fault = argc > 1 ? argv[1] : "none";
  if (fault == "overflow") signed_overflow();
  if (fault == "float") float_cast_overflow();
  if (fault == "heap") read_past_the_end();
  if (fault == "race") data_race();
  return 0;
}
