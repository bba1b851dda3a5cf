#pragma once
// Setting a match session's records in tests as a restored state or a finished learn would:
// through its operations, on a copy.

#include "master/match/MatchSession.h"

namespace matchtest
{
/** Changes what Learn committed: `change` edits a copy that the session then takes over. */
template <typename Change> void changeLearned(MatchSession& session, Change&& change)
{
    auto records = session.learned();
    change(records);
    session.adoptLearned(records);
}

/** Changes what the last corrections run left, as a run would. */
template <typename Change> void changeOutputs(MatchSession& session, Change&& change)
{
    auto outputs = session.correctionOutputs();
    change(outputs);
    session.adoptCorrectionOutputs(outputs);
}
} // namespace matchtest
