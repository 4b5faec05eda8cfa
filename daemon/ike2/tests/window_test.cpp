// The message-id windows: which ids a window takes, what it ties, how its
// margins move on approval, growth with its slots moved, and the cluster
// resynchronisation that empties it.
#include <gtest/gtest.h>

#include "ike2/ike2_exchange.h"
#include "ike2/ike2_window.h"
#include "ike_fakes.h"

namespace {

// A minimal exchange whose script is still running, so that it counts as unfinished. Its
// destructor calls completed() while the object is still an Xchg, so virtual calls made from there
// reach the overrides below.
struct Xchg : Ike2Exchange {
    explicit Xchg(IkeExchangeType t = IKE_XCHG_INFO2) : cls(t) { script = ikt::runningRow(); }
    ~Xchg() override {
        completed();
        ++ended;
    }
    uint8_t exchange() const override { return IKE2_INFORMATIONAL; }
    IkeExchangeType exchangeType() const override { return cls; }
    IkeExchangeType cls;
    static int ended;
};
// The count is never set back, so a test has to compare it with a value taken beforehand.
int Xchg::ended = 0;

// A responder window of size n with the given margins (set as an SA's
// import would).
void margins(Ike2Exchanges& w, uint32_t left, uint32_t right) { w.setMargins(left, right); }

}  // namespace

TEST(Window, SizeZeroTakesOnlyTheRightMarginAndSizeOneKeepsIt) {
    Ike2Exchanges w(nullptr, true);
    margins(w, 3, 3);
    // A null exchange only asks for the verdict and ties nothing, so these calls do not affect one
    // another. With no slot array, 3 is the one id taken: 2 is old and 4 is outside.
    EXPECT_EQ(w.addExchange(nullptr, 2), IKE2_WND_OLD);
    EXPECT_EQ(w.addExchange(nullptr, 4), IKE2_WND_OUTSIDE);
    EXPECT_EQ(w.addExchange(nullptr, 3), IKE2_WND_FITS);
    w.wndSize(1);
    EXPECT_EQ(w.size(), 0u) << "a window of one is the inline slot";
    w.wndSize(1000);
    EXPECT_EQ(w.size(), 256u);
    w.wndSize(64);
    EXPECT_EQ(w.size(), 256u) << "never shrinks";
}

TEST(Window, ResponderWindowTable) {
    // Size 4, left 10, right 12: only ids below left + size are taken, so a
    // late request for 10 keeps its slot when 14 arrives.
    struct Case {
        // The limit is 10 + 4 = 14, so 13 fits while 14 and 15 do not. 10 fits although it is
        // below the right margin, because it has not been approved. 0xFFFFFFFF must come out as
        // outside; a signed comparison would take it for -1 and call it old.
        uint32_t mid;
        int want;
    } cases[] = {{15, IKE2_WND_OUTSIDE}, {9, IKE2_WND_OLD},   {13, IKE2_WND_FITS},
                 {14, IKE2_WND_OUTSIDE}, {10, IKE2_WND_FITS}, {0xFFFFFFFFu, IKE2_WND_OUTSIDE}};
    for (const Case& c : cases) {
        Ike2Exchanges w(nullptr, true);
        w.wndSize(4);
        margins(w, 10, 12);
        SCOPED_TRACE(c.mid);
        EXPECT_EQ(w.addExchange(nullptr, c.mid), c.want);
    }
}

TEST(Window, TiedRequestIsBusyUntilApprovedThenOld) {
    Ike2Exchanges w(nullptr, true);
    w.wndSize(4);
    margins(w, 10, 12);
    auto* x = new Xchg;
    ASSERT_EQ(w.addExchange(x, 13), IKE2_WND_FITS);
    EXPECT_EQ(x->messageId, 13u);
    // The index of getExchangeInfo counts the tied exchanges, not the slots: 13 lies in slot 1 and
    // is still number 0.
    EXPECT_EQ(x->stub, w.getExchangeInfo(0)) << "tied to slot 13 mod 4";
    EXPECT_EQ(w.tied(), 1u);
    EXPECT_NE(Ike2Exchanges::slotMid(*x->stub), 13u) << "the slot keeps its id until approval";
    EXPECT_EQ(w.getExchangeStub(13), nullptr);
    // 13 is within the limit of 14, but its slot is occupied and the id is not yet approved, so
    // the answer is neither "fits" nor "old".
    EXPECT_EQ(w.addExchange(nullptr, 13), IKE2_WND_OUTSIDE) << "busy slot";
    EXPECT_EQ(w.right(), 12u) << "margins do not move on tying";

    // Approval gives the slot its id and moves the right margin to 13 + 1. The left margin passes
    // only an unbroken run of approved ids, and that run would have to start at 10.
    w.approveExchange(x);
    EXPECT_EQ(w.right(), 14u);
    EXPECT_EQ(w.left(), 10u) << "10 and 11 are still missing";
    EXPECT_EQ(w.getExchangeStub(13), x->stub);
    EXPECT_EQ(w.addExchange(nullptr, 13), IKE2_WND_OLD) << "a retransmission";
}

TEST(Window, OutOfOrderApprovalsMoveTheLeftMarginPastEveryApprovedId) {
    Ike2Exchanges w(nullptr, true);
    w.wndSize(4);
    margins(w, 1, 1);
    auto* two = new Xchg;
    auto* one = new Xchg;
    ASSERT_EQ(w.addExchange(two, 2), IKE2_WND_FITS);
    ASSERT_EQ(w.addExchange(one, 1), IKE2_WND_FITS);
    w.approveExchange(two);
    EXPECT_EQ(w.left(), 1u);
    EXPECT_EQ(w.right(), 3u);
    // Approving 1 closes the gap: the left margin steps over 1, finds 2 already approved and stops
    // at 3.
    w.approveExchange(one);
    EXPECT_EQ(w.left(), 3u);
    EXPECT_EQ(w.right(), 3u);
    // The window moved: 4 fits now; 6 is below 3 + 4 but its slot still
    // holds the exchange of 2; 7 is outside.
    EXPECT_EQ(w.addExchange(nullptr, 4), IKE2_WND_FITS);
    // 6 mod 4 is 2, the slot of the exchange with id 2. That exchange is approved but still tied,
    // so its slot is not free.
    EXPECT_EQ(w.addExchange(nullptr, 6), IKE2_WND_OUTSIDE);
    EXPECT_EQ(w.addExchange(nullptr, 7), IKE2_WND_OUTSIDE);
    EXPECT_EQ(w.addExchange(nullptr, 2), IKE2_WND_OLD);
}

TEST(Window, InitiatorWindowTakesTheRightMarginAndIsFullWhileItsSlotIsBusy) {
    Ike2Exchanges w(nullptr, false);
    auto* a = new Xchg;
    // The probe uses up no id, which is why the first real exchange still gets 0.
    EXPECT_EQ(w.addExchange(nullptr), IKE2_WND_TAKEN) << "probe";
    ASSERT_EQ(w.addExchange(a), IKE2_WND_TAKEN);
    EXPECT_EQ(a->messageId, 0u);
    EXPECT_EQ(a->MID(), 0u);
    EXPECT_EQ(w.right(), 1u);
    EXPECT_EQ(w.addExchange(nullptr), IKE2_WND_FULL) << "size 0: one exchange at a time";
    // The window grows while an exchange is tied, so its stub has to move from the inline slot
    // into the new array and the exchange's pointer must follow.
    w.wndSize(3);
    EXPECT_EQ(a->stub, w.getExchangeStub(0)) << "the inline slot moved to the slot of its id";
    Ike2Exchange* more[3];
    // Ids 1 and 2 fill slots 1 and 2. The next id would be 3, and 3 mod 3 leads back to slot 0.
    for (int i = 0; i < 2; ++i) {
        more[i] = new Xchg;
        ASSERT_EQ(w.addExchange(more[i]), IKE2_WND_TAKEN);
        EXPECT_EQ(more[i]->messageId, (uint32_t)i + 1);
        EXPECT_EQ(more[i]->MID(), __builtin_bswap32((uint32_t)i + 1)) << "network order";
    }
    EXPECT_EQ(w.addExchange(nullptr), IKE2_WND_FULL) << "slot 3 mod 3 still holds id 0";
    EXPECT_EQ(w.tied(), 3u);
    EXPECT_EQ(w.getExchangeInfo(2), more[1]->stub);
    EXPECT_EQ(w.getExchangeInfo(3), nullptr);
    const int before = Xchg::ended;
    w.clear();
    EXPECT_EQ(Xchg::ended, before + 3) << "clearing ends the exchanges";
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(w.tied(), 0u);
    EXPECT_EQ(w.right(), 3u) << "the margins stay";
}

TEST(Window, GrowingKeepsAnsweredSlotsAtTheirIds) {
    Ike2Exchanges w(nullptr, true);
    w.wndSize(2);
    margins(w, 4, 4);
    auto* x = new Xchg;
    ASSERT_EQ(w.addExchange(x, 5), IKE2_WND_FITS);
    w.approveExchange(x);
    x->stub->lastMessage.allocate(40);  // the stored answer
    IkeExchangeStub* before = x->stub;
    // Growing changes the slot of an id: 5 was in slot 5 mod 2 = 1 and must now be found in slot 5
    // mod 8 = 5. The stored answer has to move with it, or a retransmitted 5 would have no answer
    // to repeat.
    w.wndSize(8);
    ASSERT_NE(x->stub, before);
    EXPECT_EQ(x->stub, w.getExchangeStub(5));
    EXPECT_EQ(x->stub->lastMessage.size(), 40u);
    EXPECT_EQ(w.addExchange(nullptr, 5), IKE2_WND_OLD);
    EXPECT_EQ(w.addExchange(nullptr, 11), IKE2_WND_FITS) << "below 4 + 8";
}

TEST(Window, FreshArrayDoesNotAnswerMessageIdZero) {
    Ike2Exchanges w(nullptr, true);
    w.wndSize(4);
    // An unused slot must not look as if it held id 0, or the very first request would be taken
    // for a retransmission.
    EXPECT_EQ(w.getExchangeStub(0), nullptr);
    EXPECT_EQ(w.addExchange(nullptr, 0), IKE2_WND_FITS);
}

TEST(Window, SetLeftMarginEndsRunningExchangesWithStatus92) {
    Ike2Exchanges w(nullptr, false);
    w.wndSize(4);
    auto* a = new Xchg;
    auto* b = new Xchg;
    ASSERT_EQ(w.addExchange(a), IKE2_WND_TAKEN);
    ASSERT_EQ(w.addExchange(b), IKE2_WND_TAKEN);
    b->result = ikeReason(90);  // already ended by the peer: keeps its status
    uint32_t seen[2] = {0, 0};
    // setLeftMargin destroys the exchange, so its result cannot be read afterwards. The destructor
    // copies it out while the object still exists; out must therefore be set before the exchange
    // is tied.
    struct Spy : Xchg {
        uint32_t* out;
        ~Spy() override { *out = result; }
    };
    auto* c = new Spy;
    c->out = &seen[0];
    ASSERT_EQ(w.addExchange(c), IKE2_WND_TAKEN);
    w.setLeftMargin(40);
    EXPECT_EQ(seen[0], IKE2_STATUS_MID_SYNC);
    EXPECT_EQ(w.tied(), 0u);
    EXPECT_EQ(w.left(), 40u);
    EXPECT_EQ(w.right(), 40u);
    EXPECT_EQ(w.getExchangeInfo(0), nullptr);
    // The next exchange takes its id from the moved right margin, so numbering goes on at 40 and
    // not at 3.
    auto* d = new Xchg;
    ASSERT_EQ(w.addExchange(d), IKE2_WND_TAKEN);
    EXPECT_EQ(d->messageId, 40u);
}

TEST(Window, AuthInTheInitSlotKeepsTheInitAnswer) {
    Ike2Exchanges w(nullptr, true);
    auto* init = new Xchg(IKE_XCHG_SA_INIT);
    ASSERT_EQ(w.addExchange(init, 0), IKE2_WND_FITS);
    IkeExchangeStub& slot = w.inlineSlot();
    slot.lastMessage.allocate(60);  // the IKE_SA_INIT answer
    // The IKE_AUTH request continues in the same slot.
    slot.exchange = nullptr;
    // The slot has already let go of init, so no deleted exchange can be reached through it.
    delete init;
    auto* auth = new Xchg(IKE_XCHG_AUTH);
    // The exchange is tied directly, without addExchange, so the test has to set its message id by
    // hand before approving it.
    slot.tieExchange(0, auth, 0);
    auth->messageId = 1;
    w.approveExchange(auth);
    // Approving id 1 moves both margins to 2 but must leave the 60 stored bytes alone, as they are
    // the answer to id 0.
    EXPECT_EQ(slot.lastMessage.size(), 60u);
    EXPECT_EQ(w.left(), 2u);
    EXPECT_EQ(w.right(), 2u);
}
