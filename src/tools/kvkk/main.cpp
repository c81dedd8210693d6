// worker-kvkk: personal data redaction of PDF and text files, queue kvkk_redactor_q.
#include "tools/kvkk/worker.h"

int main() {
  using namespace bexlo;
  tools::kvkk::RecogniserKeeper keeper;
  return worker::run(tools::kvkk::kvkk_worker(keeper));
}
