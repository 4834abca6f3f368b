// The import stopped at an element: what the user is told, once whatever was done ahead is settled.
#include "exchange/import/ImportRun.h"

namespace importrun {

bool ImportRun::Stop(const ElementValues& v, const std::wstring& reason)
{
    if (!Settle())
        return false;
    return StopAs(Shown(v, ordinal_), reason);
}

bool ImportRun::StopAs(const std::wstring& shown, const std::wstring& reason)
{
    const std::wstring text = shown + L": " + reason;
    TraceFormatW(L"ERROR! %s\n", text.c_str());
    if (report_ && report_->stop.empty())
        report_->stop = text;
    return false;
}

}   // namespace importrun
