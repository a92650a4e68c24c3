// The smallest C++ program built like map: it loads the same C++ runtime and obtains one
// block from it, and does nothing else. whole_process.sh compares map's peak memory and
// instruction count against it.
#include <new>

int main() {
  char* volatile block = new (std::nothrow) char;
  delete block;
  return 0;
}
