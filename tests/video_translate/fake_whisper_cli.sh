#!/bin/sh
# Stands in for whisper-cli where a test needs chosen subtitles. For the
# output path given with -of, it copies $FAKE_WHISPER_SRTS/<name>.srt to
# <-of>.srt (and writes <-of>.txt), or $FAKE_WHISPER_SRTS/any.srt when there
# is none for the name; when $FAKE_WHISPER_SRTS/<name>.fail
# exists it prints that file on standard error and exits 1. It prints
# $FAKE_WHISPER_LOG on standard error and records its arguments, one a line,
# in $FAKE_WHISPER_ARGS.
out=""
previous=""
for arg in "$@"; do
  if [ "$previous" = "-of" ]; then out="$arg"; fi
  previous="$arg"
done
if [ -n "$FAKE_WHISPER_ARGS" ]; then
  for arg in "$@"; do printf '%s\n' "$arg"; done > "$FAKE_WHISPER_ARGS"
fi
name=$(basename "$out")
if [ -f "$FAKE_WHISPER_SRTS/$name.fail" ]; then
  cat "$FAKE_WHISPER_SRTS/$name.fail" >&2
  exit 1
fi
if [ -n "$FAKE_WHISPER_LOG" ]; then printf '%s\n' "$FAKE_WHISPER_LOG" >&2; fi
heard="$FAKE_WHISPER_SRTS/$name.srt"
if [ ! -f "$heard" ]; then heard="$FAKE_WHISPER_SRTS/any.srt"; fi
if [ -f "$heard" ]; then
  cp "$heard" "$out.srt"
  printf 'transcript\n' > "$out.txt"
fi
exit 0
