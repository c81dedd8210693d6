// Waking and releasing workers through the desktop host's bridge, with fake
// bridge functions that only record their calls and a controlled clock.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useStack, openPage, makePdf } from "./harness.mjs";

const env = useStack({ scratchPrefix: "bexlo-e2e-bridge-" });

function fakeBridge() {
  window.bridgeCalls = [];
  window.HostStartTool = async (worker) => {
    window.bridgeCalls.push(["start", worker]);
    return "OK";
  };
  window.HostStopTool = async (worker) => {
    window.bridgeCalls.push(["stop", worker]);
    return "OK";
  };
}

async function openWithFakeBridge() {
  const opened = await openPage(env.browser, env.stack.url, { before: fakeBridge });
  // From here the page's clock stands still and moves only when told to.
  await opened.page.clock.install();
  await opened.page.clock.pauseAt(Date.now() + 1000);
  return opened.page;
}

const calls = (page) => page.evaluate(() => window.bridgeCalls);
const jobState = (page, id) => page.evaluate((taskId) => window.bexloState.jobs.find((job) => job.id === taskId)?.state, id);

// Advances the page clock one poll at a time until the job has ended. Each
// step waits for its poll's answer and, when that answer ends the task, for
// the page to record the end, so the clock never runs on past the moment the
// job ended (the release is timed from there).
async function runUntilEnded(page, id) {
  for (let i = 0; i < 120 && (await jobState(page, id)) === "processing"; i++) {
    const polled = page.waitForResponse((response) => response.url().endsWith(`/tasks/${id}`), { timeout: 10000 });
    await page.clock.runFor(2500);
    const answer = await polled;
    const { status } = await answer.json();
    if (status === "SUCCESS" || status === "FAILURE") {
      await page.waitForFunction(
        (taskId) => window.bexloState.jobs.find((job) => job.id === taskId)?.state !== "processing",
        id,
        { timeout: 30000 },
      );
    }
  }
  return jobState(page, id);
}

async function submitSplit(page, pages) {
  const file = env.scratchFile(`split-${pages}.pdf`, makePdf(pages));
  await page.click('[data-tool="split_pdf"]');
  await page.setInputFiles("#split-input", file);
  await page.fill("#split-pages", "1");
  await page.click("#split-submit");
  await page.locator("#catalogue").waitFor({ state: "visible" });
  return page.evaluate(() => window.bexloState.jobs[0].id);
}

test("a submission wakes its worker twice and the release comes 5 seconds after its job ended", async () => {
  const page = await openWithFakeBridge();
  const id = await submitSplit(page, 3);
  // The wakes are not awaited by the page; let both of them arrive.
  await page.waitForFunction(() => window.bridgeCalls.filter(([kind]) => kind === "start").length >= 2);
  assert.deepEqual(await calls(page), [["start", "worker-split"], ["start", "worker-split"]]);

  assert.equal(await runUntilEnded(page, id), "success");
  await page.clock.runFor(4900);
  assert.deepEqual((await calls(page)).filter(([kind]) => kind === "stop"), []);
  await page.clock.runFor(200);
  await page.waitForFunction(() => window.bridgeCalls.some(([kind]) => kind === "stop"));
  assert.deepEqual((await calls(page)).filter(([kind]) => kind === "stop"), [["stop", "worker-split"]]);
});

test("no release while a sibling tool's job of the same worker is processing", async () => {
  const page = await openWithFakeBridge();
  // A Remove Pages job that the result store does not know stays processing.
  await page.evaluate(() => window.addJob("never-sent-task", "delete_pdf", "other.pdf"));
  const id = await submitSplit(page, 4);

  assert.equal(await runUntilEnded(page, id), "success");
  await page.clock.runFor(6000);
  assert.deepEqual((await calls(page)).filter(([kind]) => kind === "stop"), []);
  assert.equal(await jobState(page, "never-sent-task"), "processing");

  // Once the sibling ends too, its own release stops the worker.
  await page.evaluate(() => window.updateJob("never-sent-task", "failed"));
  await page.clock.runFor(5100);
  await page.waitForFunction(() => window.bridgeCalls.some(([kind]) => kind === "stop"));
  assert.deepEqual((await calls(page)).filter(([kind]) => kind === "stop"), [["stop", "worker-split"]]);
});
