// placeholder: replaced by the verification implementation
#include "match_thread.h"
bool MatchThread::NeedToExit() { return true; }
void MatchThread::run() {}
