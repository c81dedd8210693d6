// Result views built from crafted task records, for tools whose workers
// arrive later: the records go through the jobs panel as real ones would.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, launchBrowser, openPage } from "./harness.mjs";

let stack;
let browser;
let page;

before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  // The desktop host's bridge, answering every wake with success: showing a
  // result wakes its tool's worker, and most of these workers do not exist yet.
  ({ page } = await openPage(browser, stack.url, {
    before: () => {
      window.HostStartTool = async () => "OK";
    },
  }));
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

// A finished job of `tool` with `result`, opened from the jobs panel.
async function openCrafted(tool, result) {
  const id = `crafted-${tool}-${Math.random().toString(16).slice(2)}`;
  await page.evaluate(({ id, tool, result }) => {
    window.addJob(id, tool, "input.bin");
    window.updateJob(id, "success", result);
  }, { id, tool, result });
  await page.click("#nav-jobs");
  await page.locator(`[data-job="${id}"] .job-view`).click();
  await page.locator("#result-zone").waitFor({ state: "visible" });
}

const markup = 'Total <b>bold</b> & <img src=x onerror="window.injected=1"> <script>window.injected=2</script>';

test("texts from records show markup characters literally", async () => {
  await openCrafted("summarize", { full_text: markup });
  assert.equal(await page.textContent("#result-title"), "Processing Complete!");
  assert.equal(await page.inputValue("#result-content textarea"), markup);
  assert.equal(await page.locator("#result-content b, #result-content img, #result-content script").count(), 0);

  await openCrafted("text2markdown", { full_text: `# Notes\n\n${markup}\n\n[site](javascript:alert(1)) [ok](https://example.org/a)` });
  const box = page.locator("#result-content .markdown-box");
  assert.equal(await box.locator("h1").textContent(), "Notes");
  assert.equal(await box.locator("b, img, script").count(), 0);
  assert.match(await box.textContent(), /<b>bold<\/b> & <img src=x/);
  assert.deepEqual(await box.locator("a").evaluateAll((links) => links.map((link) => link.getAttribute("href"))),
    ["#", "https://example.org/a"]);
  assert.equal(await page.inputValue("#result-content .raw-markdown"), `# Notes\n\n${markup}\n\n[site](javascript:alert(1)) [ok](https://example.org/a)`);
  assert.equal(await page.evaluate(() => window.injected), undefined);
});

test("the table preview fills short columns with empty cells and shows a 0", async () => {
  await openCrafted("text2excel", {
    download_url: "/outputs/table.xlsx",
    data: { name: ["a", "b", "<i>c</i>"], count: [0, 1, 2, false, 4] },
  });
  assert.equal(await page.textContent("#result-content h3"), "Live Table Preview");
  assert.deepEqual(await page.locator("#result-content th").allTextContents(), ["name", "count"]);
  const rows = await page.locator("#result-content tbody tr").evaluateAll((trs) =>
    trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.deepEqual(rows, [["a", "0"], ["b", "1"], ["<i>c</i>", "2"], ["", "false"], ["", "4"]]);
  // Offered under the sheet's name (the record names none: "Sheet1").
  assert.equal(await page.getAttribute("#result-content a", "href"), `${stack.url}/outputs/table.xlsx`);
  assert.equal(await page.getAttribute("#result-content a", "download"), "Sheet1.xlsx");
});

test("a blurred video plays where the browser can play its format, else a note stands above the download", async () => {
  const cases = [
    ["/outputs/clip.MOV", "video/quicktime"],
    ["/outputs/clip.mp4", "video/mp4"],
    ["/outputs/clip.avi", "video/x-msvideo"],
  ];
  for (const [address, type] of cases) {
    await openCrafted("blur", { download_url: address });
    const playable = await page.evaluate((kind) => document.createElement("video").canPlayType(kind) !== "", type);
    if (playable) {
      assert.equal(await page.getAttribute("#result-content video source", "type"), type, address);
      assert.equal(await page.getAttribute("#result-content video source", "src"), `${stack.url}${address}`);
    } else {
      assert.equal(await page.locator("#result-content video").count(), 0, address);
      assert.equal(await page.textContent("#result-content .video-note"),
        "This browser cannot play this video format; download it to watch it.");
    }
    assert.equal(await page.textContent("#result-content .save-row button"), "Download Blurred Video");
  }
  // Chromium plays MP4 and not AVI: both branches were taken.
  assert.equal(await page.evaluate(() => document.createElement("video").canPlayType("video/x-msvideo")), "");
  assert.notEqual(await page.evaluate(() => document.createElement("video").canPlayType("video/mp4")), "");
});

test("a blur without some of its detectors says which were missing; a complete one says nothing more", async () => {
  await openCrafted("blur", { download_url: "/outputs/blurred_street.png", detectors: ["face_cascade", "plate_cascade"],
    missing_detectors: ["pose", "vehicles"] });
  assert.equal(await page.textContent("#result-content .blur-missing"),
    "Some detectors are not installed, so what they find was not blurred: faces of people (pose model), " +
    "vehicles for their plates (detection model)");
  await openCrafted("blur", { download_url: "/outputs/blurred_clip.mp4", detectors: ["face_cascade"],
    missing_detectors: ["plate_cascade"] });
  assert.equal(await page.textContent("#result-content .blur-missing"),
    "Some detectors are not installed, so what they find was not blurred: licence plates (plate cascade)");
  await openCrafted("blur", { download_url: "/outputs/blurred_all.png",
    detectors: ["pose", "face_cascade", "vehicles", "plate_cascade"], missing_detectors: [] });
  assert.equal(await page.locator("#result-content .blur-missing").count(), 0);
});

test("a compression that could not make the file smaller says so", async () => {
  await openCrafted("compress_pdf", { download_url: "/outputs/small_compressed.pdf", output_file: "small_compressed.pdf",
    unchanged: true, status: "The PDF was already as small as this level makes it; it is returned unchanged." });
  assert.equal(await page.textContent("#result-content .compress-unchanged"),
    "The PDF was already as small as this level makes it; it is returned unchanged.");
  await openCrafted("compress_pdf", { download_url: "/outputs/big_compressed.pdf", output_file: "big_compressed.pdf" });
  assert.equal(await page.locator("#result-content .compress-unchanged").count(), 0);
});

test("records that report a failure inside the result end as failed jobs whose view shows the message", async () => {
  const cases = [
    ["remove_bg", { error: "Model <missing> & gone" }, "Model <missing> & gone"],
    ["delete_pdf", { status: "Error: Cannot delete all pages." }, "Error: Cannot delete all pages."],
    ["compress_pdf", { error: "Ghostscript failed", status: "SUCCESS" }, "Ghostscript failed"],
  ];
  for (const [tool, result, message] of cases) {
    const id = `failed-${tool}`;
    await page.evaluate(({ id, tool, result }) => {
      window.addJob(id, tool, "input.bin");
      window.updateJob(id, "success", result);
    }, { id, tool, result });
    await page.click("#nav-jobs");
    const card = page.locator(`[data-job="${id}"]`);
    assert.equal(await card.locator(".job-state").textContent(), "FAILED", tool);
    assert.equal(await card.locator(".job-error").textContent(), message);
    await card.locator(".job-view").click();
    await page.locator("#result-zone").waitFor({ state: "visible" });
    assert.equal(await page.textContent("#result-title"), "Error Occurred");
    assert.equal(await page.textContent("#result-content"), message);
    assert.equal(await page.locator("#result-content pre").count(), 0);
    assert.equal(await page.locator("#drop-zone").isHidden(), true);
  }
  // A record whose status only tells what was done stays a success.
  await openCrafted("merge_pdf", { status: "PDFs merged successfully", download_url: "/outputs/m.pdf" });
  assert.equal(await page.textContent("#result-title"), "Processing Complete!");
});

test("a result view stays when the wake it makes fails; the failure is a warning", async () => {
  await page.evaluate(() => {
    window.HostStartTool = async () => "engine stopped";
  });
  try {
    await openCrafted("merge_pdf", { status: "PDFs merged successfully", download_url: "/outputs/kept.pdf" });
    await page.locator(".toast.warning", { hasText: "The worker could not be started: engine stopped" }).waitFor();
    assert.equal(await page.textContent("#result-title"), "Processing Complete!");
    assert.equal(await page.locator("#result-content iframe").count(), 1);
  } finally {
    await page.evaluate(() => {
      window.HostStartTool = async () => "OK";
    });
  }
});

test("cancelling the save-file picker leaves the view as it was", async () => {
  // Headless Chromium answers the picker as a cancellation.
  await openCrafted("image2pdf", { download_url: "/outputs/none.pdf" });
  await page.evaluate(() => window.downloadWithSaveDialog(`${location.origin}/health`, "Bexlo-Output"));
  assert.equal(await page.textContent("#result-title"), "Processing Complete!");
  assert.equal(await page.locator("#result-content iframe").count(), 1);
});

test("the content tracker view lists items as text with safe links, and empties for a record without platforms", async () => {
  await page.click("#back-to-tools");
  await page.click('[data-tool="content_tracker"]');
  const found = {
    platforms: {
      web: [
        { title: "<b>Story</b>", url: "https://news.example/story", date: "2025-01-02", snippet: "First & <i>only</i>" },
        { title: "", url: "javascript:alert(1)", date: "", snippet: "" },
      ],
      youtube: [],
    },
  };
  await page.evaluate((record) => window.showResult({ result: record }), found);
  assert.deepEqual(await page.locator("#tracker-tabs .tracker-tab").allTextContents(),
    ["Bexlo Web", "Bexlo YouTube", "Bexlo X", "Bexlo Instagram"]);
  const links = page.locator("#tracker-list a");
  assert.deepEqual(await links.allTextContents(), ["<b>Story</b>", "Untitled content"]);
  assert.deepEqual(await links.evaluateAll((all) => all.map((a) => [a.getAttribute("href"), a.rel])),
    [["https://news.example/story", "noopener noreferrer"], ["#", "noopener noreferrer"]]);
  assert.equal(await page.locator("#tracker-list .muted").first().textContent(), "First & <i>only</i>");

  await page.click('#tracker-tabs [data-tab="youtube"]');
  assert.equal(await page.textContent("#tracker-list"), "No matching content was found on this platform.");
  await page.click('#tracker-tabs [data-tab="web"]');

  await page.evaluate(() => window.showResult({ status: "nothing found" }));
  assert.equal(await page.locator("#tracker-tabs .tracker-tab").count(), 4);
  assert.equal(await page.locator("#tracker-list .tracker-card").count(), 0);
  assert.equal(await page.textContent("#tracker-list"), "No matching content was found on this platform.");
});
