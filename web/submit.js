// Sending a tool's form: one helper for every submission, so the forms differ
// only in what they pass. It wakes the tool's worker, posts the form to the
// tool's route and reads the answer one way: a task id hands the task to the
// jobs panel; a refusal or no answer at all is reported.
import { postForm, errorText, refusalText } from "./common.js";
import { toolOf } from "./tools.js";
import { wakeWorker } from "./bridge.js";
import { addJob } from "./jobs.js";
import { reportSubmissionFailure } from "./view.js";

// What a form passes:
// - tool: its tool (route, worker, the job's tool); form: the FormData;
//   route: another of the tool's routes, when not its own;
// - inputName, imageUrl: what the job record names and shows;
// - submission: its claim on the view (beginSubmission); without one a
//   failure goes to the error view at once;
// - fallback: what a refusal without a reason says; unreachable: what an
//   orchestrator that cannot be reached says (else the error's own message);
//   prefix: the text before either;
// - restore: shows the form again after a failure while the user still looks at it;
// - wake: false when the form has woken the worker itself;
// - accepted(taskId): what follows an accepted task in place of a job record.
// Resolves to the task id, or null when no task was accepted.
export async function submitTask({
  tool, form, route = toolOf(tool).route, inputName, imageUrl, submission,
  fallback, unreachable, prefix = "", restore, wake = true, accepted,
}) {
  if (wake) wakeWorker(tool);
  let failure;
  try {
    const answer = await postForm(route, form);
    const taskId = answer.ok && answer.body ? answer.body.task_id : null;
    if (taskId) {
      if (accepted) accepted(taskId);
      else addJob(taskId, tool, inputName, imageUrl, submission);
      return taskId;
    }
    failure = refusalText(answer, fallback);
  } catch (error) {
    failure = unreachable ?? errorText(error);
  }
  if (restore && (!submission || submission.current())) restore();
  reportSubmissionFailure(submission, prefix + failure);
  return null;
}
