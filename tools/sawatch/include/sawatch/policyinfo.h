// The monitor's policy views: "-p" prints the policy controller's summary of
// the required and the current policy, "-pp" the two policies field by field.
#pragma once

namespace MON {

// "-p": the summary, its diagnostic when there is one, and a line end.
void PolicyInfo();
// "-pp": the required and the active policy; "PolicyInfo Error: no answer"
// alone when the daemon did not answer.
void PolicyInfoDetails();

}  // namespace MON
