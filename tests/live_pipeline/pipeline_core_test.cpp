#include "live/pipeline_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bexlo::live {
namespace {

constexpr std::size_t kSecond = 32000;  // bytes of 16 kHz mono 16-bit audio

std::string audio(double seconds) { return std::string(static_cast<std::size_t>(seconds * kSecond), '\x01'); }

WindowSegment seg(std::string text, double start, double end, double no_speech = 0.1, double logprob = -0.2) {
  return {std::move(text), start, end, no_speech, logprob};
}

std::vector<PipelineEvent> events(const std::vector<PipelineAction>& actions) {
  std::vector<PipelineEvent> out;
  for (const PipelineAction& a : actions)
    if (a.kind == PipelineAction::Kind::event) out.push_back(a.event);
  return out;
}

std::vector<std::string> finals(const std::vector<PipelineAction>& actions) {
  std::vector<std::string> out;
  for (const PipelineEvent& e : events(actions))
    if (e.type == "final") out.push_back(e.text);
  return out;
}

}  // namespace

void PrintTo(const PipelineEvent& e, std::ostream* os) {
  *os << e.type << " '" << e.text << "'";
  if (e.number) *os << " #" << *e.number;
}

namespace {

PipelineEvent partial(std::string text) { return {"partial", std::move(text), std::nullopt}; }
PipelineEvent final_event(std::string text, long long n) { return {"final", std::move(text), n}; }

// A pipeline past its first (preview) cycle, holding one full window.
struct Steady {
  PipelineCore core{PipelineSettings{}};
  Steady() {
    core.append(audio(2.5));
    core.complete_cycle(core.window().size(), {{seg("Hazırlık", 0, 2)}, 2.5}, 0.1);
    core.append(audio(5.5));
  }
  std::vector<PipelineAction> cycle(std::vector<WindowSegment> segments) {
    const std::size_t bytes = core.window().size();
    return core.complete_cycle(bytes, {std::move(segments), static_cast<double>(bytes) / kSecond}, 0.1);
  }
  // Tops the buffer up to one full window again.
  void refill() { core.append(std::string(256000 - std::min<std::size_t>(256000, core.buffered_bytes()), '\x02')); }
};

TEST(LivePipelineCore, FirstWindowIsPreviewOnly) {
  PipelineCore core{PipelineSettings{}};
  core.append(audio(2.4));
  EXPECT_FALSE(core.ready());
  core.append(audio(0.1));
  ASSERT_TRUE(core.ready());
  EXPECT_EQ(core.required_bytes(), 80000u);
  const auto actions = core.complete_cycle(80000, {{seg("Merhaba dünya.", 0, 2.0)}, 2.5}, 0.3);
  EXPECT_EQ(events(actions), std::vector{partial("Merhaba dünya.")});
  EXPECT_EQ(core.buffered_bytes(), 80000u);
  EXPECT_EQ(core.final_counter(), 0);
  EXPECT_EQ(core.required_bytes(), 256000u);
  EXPECT_FALSE(core.ready());
}

TEST(LivePipelineCore, WindowNeverGrowsWithTheBacklog) {
  PipelineCore core{PipelineSettings{}};
  core.append(audio(2.5));
  core.cycle_failed();  // a failed first cycle still ends the preview phase
  EXPECT_EQ(core.required_bytes(), 256000u);
  core.append(audio(60));
  EXPECT_EQ(core.window().size(), 256000u);
  EXPECT_TRUE(core.backlogged());
  EXPECT_EQ(core.window(), core.buffer().substr(0, 256000));
}

TEST(LivePipelineCore, SilentFullWindowKeepsTheOverlap) {
  Steady s;
  const auto actions = s.cycle({});
  EXPECT_EQ(events(actions), std::vector{partial("")});
  EXPECT_EQ(s.core.buffered_bytes(), 96000u);
}

TEST(LivePipelineCore, RejectedWindows) {
  {
    // A rejected first window is kept whole for a second look.
    PipelineCore core{PipelineSettings{}};
    core.append(audio(2.5));
    const auto actions = core.complete_cycle(80000, {{seg("Müzik", 0, 2.5, 0.9)}, 2.5}, 0.1);
    EXPECT_TRUE(events(actions).empty());  // the preview was empty already
    EXPECT_EQ(core.buffered_bytes(), 80000u);
  }
  struct Case {
    std::vector<WindowSegment> segments;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {{seg("Bir iki üç.", 0, 3, 0.7), seg("Dört beş.", 3, 6, 0.5)}, false},  // mean 0.60
      {{seg("Bir iki üç.", 0, 3, 0.7), seg("Dört beş.", 3, 6, 0.62)}, true},  // mean 0.66
      {{seg("Bir iki üç.", 0, 3, 0.1, -0.44)}, false},
      {{seg("Bir iki üç.", 0, 3, 0.1, -0.46)}, true},
      {{seg("Bir iki üç.", 0, 3, 0.1, -0.3), seg("Dört beş.", 3, 6, 0.1, -0.7)}, true},  // mean -0.5
  };
  for (const Case& c : cases) {
    Steady s;
    const auto actions = s.cycle(c.segments);
    if (c.rejected) {
      EXPECT_EQ(events(actions), std::vector{partial("")}) << c.segments.front().no_speech_prob;
      EXPECT_EQ(s.core.buffered_bytes(), 96000u);
      EXPECT_EQ(s.core.final_counter(), 0);
    } else {
      EXPECT_EQ(s.core.final_counter(), static_cast<long long>(c.segments.size()));
    }
  }
}

TEST(LivePipelineCore, ForcedCommitOfCompletePrefix) {
  Steady s;
  const auto actions = s.cycle({seg(" Bugün hava güzel. Yarın", 0, 8)});
  EXPECT_EQ(events(actions), (std::vector{final_event("Bugün hava güzel.", 1), partial("Yarın")}));
  EXPECT_EQ(s.core.buffered_bytes(), 256000u - 5 * kSecond);
}

TEST(LivePipelineCore, CutsAtTheCommitPointMinusOverlap) {
  struct Case {
    std::vector<WindowSegment> segments;
    std::vector<PipelineEvent> events;
    std::size_t consumed_samples;
  };
  const std::vector<Case> cases = {
      {{seg(" Bugün hava güzel.", 0, 5.37), seg(" Yarın yağmur", 5.37, 8)},
       {final_event("Bugün hava güzel.", 1), partial("Yarın yağmur")},
       37920},
      {{seg(" Haberler burada.", 0, 4.41)}, {final_event("Haberler burada.", 1)}, 22560},
      // A commit point in the first 3 seconds consumes nothing.
      {{seg(" Evet.", 0, 2.0), seg(" ve sonra", 2.0, 8)}, {final_event("Evet.", 1), partial("ve sonra")}, 0},
      // The recogniser's segment end is bounded by the audio it was sent.
      {{seg(" Tamam.", 0, 9.3)}, {final_event("Tamam.", 1)}, 80000},
  };
  for (const Case& c : cases) {
    Steady s;
    const auto actions = s.cycle(c.segments);
    EXPECT_EQ(events(actions), c.events) << c.segments.front().text;
    EXPECT_EQ(256000u - s.core.buffered_bytes(), c.consumed_samples * 2) << c.segments.front().text;
  }
}

TEST(LivePipelineCore, MissingAudioLengthFallsBackToTheWindow) {
  Steady s;
  const auto actions = s.core.complete_cycle(256000, {{seg(" Geldi. Gitti ve", 0, 8)}, std::nullopt}, 0.1);
  EXPECT_EQ(finals(actions), std::vector<std::string>{"Geldi."});
  EXPECT_EQ(s.core.buffered_bytes(), 96000u);
}

TEST(LivePipelineCore, SentencesAndSegments) {
  struct Case {
    std::vector<WindowSegment> segments;
    std::vector<std::string> finals;
  };
  const std::vector<Case> cases = {
      {{seg(" Ayın 15. günü geldi.", 0, 6)}, {"Ayın 15. günü geldi."}},
      {{seg(" Geldi. Gitti.", 0, 6)}, {"Geldi.", "Gitti."}},
      // Words split across segments are joined again.
      {{seg(" Bakan ziy", 0, 2), seg("aretinden döndü.", 2, 5)}, {"Bakan ziyaretinden döndü."}},
      {{seg(" şu şu şu şu konu.", 0, 5)}, {"Şu konu."}},
      {{seg(" iyi akşamlar.", 0, 5)}, {"İyi akşamlar."}},
      {{seg(" 1250 kişi katıldı.", 0, 5)}, {"1250 kişi katıldı."}},
      // The ellipsis splits before it is cleaned away; the next sentence then
      // follows a final that did not end one and keeps its small letter.
      {{seg(" Evet... tamam.", 0, 5)}, {"Evet", "tamam."}},
      {{seg(" Altyazı M.K.", 0, 2), seg(" Abone oldu.", 2, 4)}, {"Abone oldu."}},
      {{seg(" İzlediğiniz için teşekkürler.", 0, 3), seg(" Detaylar haber.com adresinde.", 3, 6)}, {}},
  };
  for (const Case& c : cases) {
    Steady s;
    EXPECT_EQ(finals(s.cycle(c.segments)), c.finals) << c.segments.front().text;
  }
}

TEST(LivePipelineCore, OverlapAndRepeatsAreNotPublishedTwice) {
  Steady s;
  auto actions = s.cycle({seg(" Bu yıl enflasyon düştü ve ekonomi büyüdü.", 0, 6), seg(" Sonra", 6, 8)});
  EXPECT_EQ(finals(actions), std::vector<std::string>{"Bu yıl enflasyon düştü ve ekonomi büyüdü."});
  s.refill();
  actions = s.cycle({seg(" ekonomi büyüdü. Ardından faiz açıklandı.", 0, 6)});
  EXPECT_EQ(events(actions), std::vector{final_event("Ardından faiz açıklandı.", 2)});
  s.refill();
  // The last sentence heard again in the overlap.
  actions = s.cycle({seg(" Ardından faiz açıklandı.", 0, 3), seg(" Borsa yükseldi.", 3, 6)});
  EXPECT_EQ(events(actions), std::vector{final_event("Borsa yükseldi.", 3)});
  s.refill();
  // A repeated sentence and filtered texts use no number.
  actions = s.cycle({seg(" Altyazı M.K.", 0, 2), seg(" Borsa yükseldi.", 2, 4), seg(" Dolar düştü.", 4, 6)});
  EXPECT_EQ(events(actions), std::vector{final_event("Dolar düştü.", 4)});
  EXPECT_EQ(s.core.recent_sentences().back(), "Dolar düştü.");
}

TEST(LivePipelineCore, PartialsAreSentOnlyWhenTheyChange) {
  Steady s;
  auto actions = s.cycle({seg(" bir konuşma devam ediyor", 0, 8)});
  EXPECT_EQ(events(actions), std::vector{partial("bir konuşma devam ediyor")});
  s.refill();
  actions = s.cycle({seg(" bir konuşma devam ediyor", 0, 8)});
  EXPECT_TRUE(events(actions).empty());
  s.refill();
  actions = s.cycle({seg(" bir bir konuşma...", 0, 8)});
  EXPECT_EQ(events(actions), std::vector{partial("bir konuşma")});
}

TEST(LivePipelineCore, RecentSentencesKeepTen) {
  Steady s;
  const std::vector<std::string> topics = {"ekonomi", "spor",  "sağlık", "eğitim", "kültür", "sanat",
                                           "bilim",   "tarım", "turizm", "enerji", "ulaşım", "hukuk"};
  for (const std::string& topic : topics) {
    s.refill();
    s.cycle({seg(" Bugün " + topic + " konuşuldu.", 0, 5)});
  }
  EXPECT_EQ(s.core.final_counter(), 12);
  ASSERT_EQ(s.core.recent_sentences().size(), 10u);
  EXPECT_EQ(s.core.recent_sentences().front(), "Bugün sağlık konuşuldu.");
}

TEST(LivePipelineCore, CleaningRequestsFollowEachFinal) {
  PipelineCore core{PipelineSettings{}, true};
  core.append(audio(2.5));
  core.cycle_failed();
  core.append(audio(5.5));
  const auto actions = core.complete_cycle(
      256000,
      {{seg(" Birinci cümle burada.", 0, 2), seg(" İkinci cümle de geldi.", 2, 4), seg(" Üçüncü de.", 4, 6)}, 8.0},
      0.1);
  ASSERT_EQ(actions.size(), 7u);
  ASSERT_EQ(actions[1].kind, PipelineAction::Kind::correction);
  const CorrectionRequest* first = &actions[1].correction;
  EXPECT_EQ(first->number, 1);
  EXPECT_EQ(first->complete, "Birinci cümle burada.");
  EXPECT_EQ(first->context, "");
  ASSERT_EQ(actions[5].kind, PipelineAction::Kind::correction);
  const CorrectionRequest* third = &actions[5].correction;
  EXPECT_EQ(third->context, "Birinci cümle burada. İkinci cümle de geldi.");
  // The single correction of the third final comes before the batch it completes.
  ASSERT_EQ(actions[6].kind, PipelineAction::Kind::batch);
  const BatchCorrectionRequest* batch = &actions[6].batch;
  ASSERT_EQ(batch->finals.size(), 3u);
  EXPECT_EQ(batch->finals[2], (std::pair<long long, std::string>{3, "Üçüncü de."}));
  EXPECT_EQ(batch->context, "Birinci cümle burada. İkinci cümle de geldi. Üçüncü de.");
}

TEST(LivePipelineCore, WithoutCleanerNoRequests) {
  Steady s;
  const auto actions = s.cycle({seg(" Bir.", 0, 1), seg(" İki.", 1, 2), seg(" Üç.", 2, 3), seg(" Dört.", 3, 4)});
  for (const PipelineAction& a : actions) EXPECT_EQ(a.kind, PipelineAction::Kind::event);
  EXPECT_EQ(actions.size(), 4u);
}

TEST(LivePipelineCore, SingleCorrectionLengthGuard) {
  const std::string final_text(100, 'a');
  EXPECT_EQ(single_correction_text(1, final_text, std::string(80, 'b'), ""), std::nullopt);
  EXPECT_EQ(single_correction_text(1, final_text, std::string(90, 'b'), ""), std::string(90, 'b'));
  EXPECT_EQ(single_correction_text(1, final_text, final_text, ""), std::nullopt);
  EXPECT_EQ(single_correction_text(1, "Bugün ekonomi büyüdü. Ardından", "Bugün ekonomi büyüdü!", "Ardından"),
            "Bugün ekonomi büyüdü! Ardından");
  // Characters, not bytes: 'ş' and 'ı' count once.
  EXPECT_EQ(single_correction_text(1, "aaaaaaaaaa", "şşşşşşşşşı", ""), "şşşşşşşşşı");
  // Longer than 1.5 times the final plus 10 characters: the model wrote
  // something else (a list of its rules, an explanation), not a fix.
  EXPECT_EQ(single_correction_text(1, final_text, std::string(160, 'b'), ""), std::string(160, 'b'));
  EXPECT_EQ(single_correction_text(1, final_text, std::string(161, 'b'), ""), std::nullopt);
  EXPECT_EQ(single_correction_text(1, "Merkez Bankası faizi sabit tuttu.",
                                    "- Kelime tekrarları: \"Merkez Bankası faizi sabit tuttu\" → \"Merkez Bankası "
                                    "faizi sabit tuttu\"",
                                    ""),
            std::nullopt);
  // A short final may still grow by a few characters (a fragment made whole).
  EXPECT_EQ(single_correction_text(1, "Ekono mi.", "Ekonomimiz büyüdü.", ""), "Ekonomimiz büyüdü.");
}

TEST(LivePipelineCore, BatchPiecesAndCorrections) {
  const std::vector<std::pair<long long, std::string>> batch = {{4, "Bir iki. üç"}, {5, "Aynı kalır."}, {6, "   "}};
  const std::vector<BatchPiece> pieces = batch_pieces(batch);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].sent, "Bir iki.");
  EXPECT_EQ(pieces[0].tail, "üç");
  EXPECT_EQ(pieces[2].sent, "   ");
  EXPECT_EQ(pieces[2].tail, "");
  const auto corrections = batch_corrections(batch, pieces, {"Bir, iki.", "Aynı kalır.", ""}, 0.5);
  EXPECT_EQ(corrections, (std::vector<PipelineEvent>{{"correction", "Bir, iki. üç", 4}}));
}

}  // namespace
}  // namespace bexlo::live
