// The task table against everything else that names tasks, queues and
// workers: the orchestrator's queue-to-worker map, the workers the host may
// start, and the tasks each worker built here serves.
#include "core/task_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "host/worker_names.h"
#include "orchestrator/lifecycle.h"
#include "tools/md2word/worker.h"
#include "tools/ocr/worker.h"
#include "tools/pdf2word/worker.h"
#include "tools/pdf_compress/worker.h"
#include "tools/pdf_merge/worker.h"
#include "tools/pdf_split/worker.h"
#include "tools/ppt2pdf/worker.h"

namespace bexlo {
namespace {

TEST(TaskTable, EachTaskOnceAndEachQueueServedByOneWorker) {
  std::set<std::string_view> tasks;
  std::map<std::string_view, std::string_view> worker_of_queue;
  std::map<std::string_view, std::string_view> queue_of_worker;
  for (const auto& route : tasks::task_table()) {
    EXPECT_TRUE(tasks.insert(route.task).second) << route.task;
    EXPECT_EQ(tasks::queue_of(route.task), route.queue);
    EXPECT_EQ(worker_of_queue.emplace(route.queue, route.worker).first->second, route.worker) << route.queue;
    EXPECT_EQ(queue_of_worker.emplace(route.worker, route.queue).first->second, route.queue) << route.worker;
  }
  EXPECT_EQ(worker_of_queue.size(), 25u);
  EXPECT_THROW(tasks::queue_of("no_such.task"), std::out_of_range);
}

TEST(TaskTable, TheLifecycleWakesTheWorkerOfEachQueue) {
  for (const auto& route : tasks::task_table()) {
    SCOPED_TRACE(route.task);
    const std::string* worker = orchestrator::worker_for_queue(std::string(route.queue));
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(*worker, route.worker);
  }
  for (const char* unknown : {"", "merge_pdf", "bexlo:queue:merge_pdf_q"})
    EXPECT_EQ(orchestrator::worker_for_queue(unknown), nullptr) << unknown;
}

TEST(TaskTable, TheHostMayStartEveryWorkerOfTheTable) {
  std::set<std::string> expected = {"worker-live-transcription"};  // the live service takes no tasks
  for (const auto& route : tasks::task_table()) expected.insert(std::string(route.worker));
  const auto& allowed = host::allowed_workers();
  EXPECT_EQ(std::set<std::string>(allowed.begin(), allowed.end()), expected);
}

TEST(TaskTable, EachWorkerServesExactlyItsTasksOnItsQueue) {
  tools::ocr::Recognizer recognizer;
  for (const worker::WorkerDef& def :
       {tools::pdf_merge::merge_worker(), tools::pdf_split::split_worker(), tools::pdf_compress::compress_worker(),
        tools::pdf2word::pdf2word_worker(), tools::ppt2pdf::ppt2pdf_worker(), tools::md2word::md2word_worker(),
        tools::ocr::ocr_worker(recognizer)}) {
    SCOPED_TRACE(def.name);
    std::set<std::string> served, expected;
    for (const auto& task : def.tasks) served.insert(task.name);
    for (const auto& route : tasks::task_table()) {
      if (route.worker != def.name) continue;
      expected.insert(std::string(route.task));
      EXPECT_EQ(def.queue, route.queue);
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(served, expected);
  }
}

}  // namespace
}  // namespace bexlo
