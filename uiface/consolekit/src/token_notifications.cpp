#include "consolekit/token_notifications.h"

TokenPasswordRequestNotificationHandler::TokenPasswordRequestNotificationHandler()
    : VpnNotificationHandler(NOTIFY_PIN_REQUEST) {}

bool TokenPasswordRequestNotificationHandler::execute(CommandStreamIn& in, CommandStreamOut& out) {
    PKCS11::TokenInfo token;
    bool so;
    in >> token >> so;
    secret::String pin;
    bool save = false;
    if (!getPassword(token, so, pin, save)) {
        out << uint8_t(0);
        return true;
    }
    out << uint8_t(1) << pin.c_str() << uint8_t(save ? 1 : 0);
    return true;
}

TokenLoginResultNotificationHandler::TokenLoginResultNotificationHandler()
    : VpnNotificationHandler(NOTIFY_LOGIN_RESULT) {}

bool TokenLoginResultNotificationHandler::execute(CommandStreamIn& in, CommandStreamOut&) {
    PKCS11::TokenInfo token;
    bool so, success;
    in >> token >> so >> success;
    loginResult(token, so, success);
    return true;
}

UnhandledNotificationHandler::UnhandledNotificationHandler() : VpnNotificationHandler(NOTIFY_PIN_NOT_ANSWERED) {}

bool UnhandledNotificationHandler::execute(CommandStreamIn& in, CommandStreamOut&) {
    PKCS11::TokenInfo token;
    bool so;
    in >> token >> so;
    unhandledRequest(token, so);
    return true;
}
