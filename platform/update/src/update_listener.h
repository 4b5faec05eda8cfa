// The service's bridge listeners (modules 111 and 11), registered while the
// service runs.
#pragma once

void update_listeners_start();
void update_listeners_stop();
