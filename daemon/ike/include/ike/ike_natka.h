// NAT keepalives as the SA core sees them: an SA behind a NAT joins a
// keepalive entry of its endpoints when it is established and leaves it when
// it is cleared; the timer service delivers the entries' timers (set 2)
// directly, without an SA event. The keepalive list itself comes with the
// sockets; until it is installed (`ikeNatKaList` null) no keepalive is kept.
#pragma once

class IkeSa;

class IkeNatKa {
public:
    virtual ~IkeNatKa() = default;
    // The entry's timer is due (called with no engine lock held).
    virtual void timerEvent() = 0;
    // One SA stops using the entry (under the entry's own lock).
    virtual void release() = 0;
};

class IkeNatKaList {
public:
    virtual ~IkeNatKaList() = default;
    // Joins the SA to the entry of its endpoints (made when there is none)
    // and stores the entry in the SA.
    virtual void addNatKa(IkeSa* sa) = 0;
};

// The engine's keepalive list; null while keepalives are not running.
extern IkeNatKaList* ikeNatKaList;
