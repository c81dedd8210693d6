// worker-md2word: Markdown to Word with Pandoc, queue md2word_q.
#include "tools/md2word/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::md2word::md2word_worker()); }
