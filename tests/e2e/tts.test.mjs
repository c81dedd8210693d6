// The speech card in the browser: the voice picker, a pasted text read by
// the offline voice (the online service's address refuses connections
// here), and the audio player with the record of which voice spoke.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useStack, openPage, openFinishedJob, freePort } from "./harness.mjs";

const closedPort = await freePort();
const env = useStack({
  stackEnv: { BEXLO_TTS_URL: `wss://localhost:${closedPort}/consumer/speech/synthesize/readaloud/edge/v1` },
});

test("the picked voice reads pasted text and the player plays the MP3", async () => {
  const { page, errors } = await openPage(env.browser, env.stack.url);
  await page.click('[data-tool="tts"]');
  const voices = await page.locator("#tts-voice option").evaluateAll((options) => options.map((o) => o.value));
  assert.deepEqual(voices, [
    "Ahmet (Turkish - Male)", "Emel (Turkish - Female)", "Aria (English - Female)", "Guy (English - Male)",
    "Klaus (German - Male)", "Conrad (German - Male)", "Denise (French - Female)",
  ]);
  await page.selectOption("#tts-voice", "Emel (Turkish - Female)");
  await page.fill("#tts-text", "Merhaba, bu metni çevrim dışı ses okuyor.");
  await page.click("#tts-submit");

  await openFinishedJob(page);
  const source = page.locator("#result-content audio source");
  assert.match(await source.getAttribute("src"), /\/outputs\/text_[0-9a-f-]{36}_tts\.mp3$/);
  assert.equal(await page.locator("#result-content .tts-engine").textContent(),
    "Spoken by the offline voice (espeak-ng): tr+f3");
  assert.equal(await page.locator("#result-content .tts-offline-note").textContent(),
    "The online voice service could not be reached, so the offline voice read the text.");
  // The browser reads the file as audio of some length.
  await page.waitForFunction(() => {
    const audio = document.querySelector("#result-content audio");
    return audio && audio.readyState >= 1 && audio.duration > 0.5;
  }, null, { timeout: 30000 });
  const served = await page.evaluate(async (address) => {
    const answer = await fetch(address);
    return { type: answer.headers.get("content-type"), size: (await answer.arrayBuffer()).byteLength };
  }, await source.getAttribute("src"));
  assert.equal(served.type, "audio/mpeg");
  assert.ok(served.size > 1000, `${served.size} bytes`);
  assert.deepEqual(errors, []);
});
