// worker-models: fetches a model of the model table when the user asks the Models view, queue models_q.
#include "tools/models/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::models::models_worker()); }
