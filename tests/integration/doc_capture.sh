# Sourced by the tests that run a document's shell blocks (doc_blocks.py):
# a capture of one device while a block's ping runs.
#   doc_capture_start NS DEVICE FILE   tshark on DEVICE of the namespace NS
#                                      writing FILE, once it says it captures
#                                      (its output in FILE.out)
#   doc_capture_stop                   ends it, FILE complete
doc_capture_start() {
    ip netns exec "$1" tshark -i "$2" -w "$3" >"$3.out" 2>&1 &
    doc_capture=$!
    for _ in $(seq 300); do grep -q "Capture started" "$3.out" && return 0; sleep 0.1; done
    echo "tshark did not start: $(cat "$3.out")"
    return 1
}
doc_capture_stop() {
    kill -INT "$doc_capture"
    wait "$doc_capture" || true
}
