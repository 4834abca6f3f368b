#include "dossier/Submissions.h"

#include <array>

#include "dossier/DossierTree.h"
#include "foundation/Format.h"
#include "foundation/Log.h"

TreeViewOps* LeftTreeView = nullptr;

namespace {

constexpr std::array<const wchar_t*, 6> kTypeTexts = {
    L"Ответ на запрос",       L"Административное изменение", L"Изменение по качеству",
    L"Изменение инструкции",  L"Другое изменение",           L"Подтверждение регистрации",
};
constexpr std::array<const wchar_t*, 4> kStatusTexts = {L"Проект", L"Подано", L"Одобрение", L"Отказ"};
constexpr std::array<const wchar_t*, 5> kCountryTexts = {
    L"Российская Федерация", L"Республика Беларусь", L"Республика Казахстан",
    L"Республика Армения",   L"Кыргызская Республика",
};
constexpr const wchar_t* kNewProductText = L"Заявление на новый препарат";
constexpr const wchar_t* kUnknownTypeText = L"Неизвестный тип падачи";
constexpr const wchar_t* kSubmissionsRootLabel = L"Последовательность подач";

enum SubmissionImage : int { SUB_IMG_FOLDER_OPEN = 1 };

template <std::size_t N>
const wchar_t* TableText(const std::array<const wchar_t*, N>& table, int index)
{
    return index >= 0 && static_cast<std::size_t>(index) < N ? table[static_cast<std::size_t>(index)] : nullptr;
}

}  // namespace

std::wstring SubmissionTypeText(int number, int type)
{
    if (number == 0)
        return kNewProductText;
    const wchar_t* text = TableText(kTypeTexts, type);
    return text ? text : kUnknownTypeText;
}

const wchar_t* SubmissionStatusText(int status) { return TableText(kStatusTexts, status); }
const wchar_t* SubmissionCountryText(int country) { return TableText(kCountryTexts, country); }

void RebuildSubmissionTree()
{
    TraceText("RebuildSubmissionTree>>>>\n");
    TreeViewOps* tree = LeftTreeView;
    if (!tree)
        return;
    tree->DeleteAllItems();
    HTREEITEM root = tree->InsertItem(nullptr, false, kSubmissionsRootLabel, SUB_IMG_FOLDER_OPEN, nullptr);
    for (const TSubmission& rec : _Submissions) {
        if (rec.Number != 0 && !TableText(kTypeTexts, rec.Type))
            TraceWrongSubmissionType(rec.Type);
        std::wstring label(1, kLRE);
        label += StrFormatW(L" [%04d] %s", rec.Number, SubmissionTypeText(rec.Number, rec.Type).c_str());
        // The item keeps the number, never the record's address: the list moves as it grows.
        tree->InsertItem(root, false, label, GetSubmissionIcon(rec.Number), SubmissionData(rec.Number));
    }
    tree->Expand(root, true);
}
