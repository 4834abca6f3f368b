#pragma once
// Submissions: the texts that name a submission's type, status and country, and the
// submissions tree of the left pane.
#include <array>
#include <string>

#include "dossier/ProjectState.h"

class TreeViewOps;

// The submissions tree of the running program (null: no window, the tree operations do nothing).
extern TreeViewOps* LeftTreeView;

// The project file holds at most this many submissions; no more are ever made.
inline constexpr int kMaxSubmissionCount = 100;

// Texts of the reference state, also the countries of submissions.
inline constexpr std::array<const wchar_t*, 5> kReferenceStateTexts = {
    L"Российская Федерация", L"Республика Беларусь",   L"Республика Казахстан",
    L"Республика Армения",   L"Кыргызская Республика",
};
const wchar_t* ReferenceStateText(int index);   // null outside the table

// The lists of a submission's type and status (index = the record's value).
inline constexpr std::array<const wchar_t*, 6> kSubmissionTypeTexts = {
    L"Ответ на запрос",      L"Административное изменение", L"Изменение по качеству",
    L"Изменение инструкции", L"Другое изменение",           L"Подтверждение регистрации",
};
inline constexpr std::array<const wchar_t*, 4> kSubmissionStatusTexts = {L"Проект", L"Подано", L"Одобрение", L"Отказ"};
inline constexpr const wchar_t* kNewProductText = L"Заявление на новый препарат";
inline constexpr int kSubmissionCountryCount = static_cast<int>(kReferenceStateTexts.size());

// Texts of a submission's type, status and country (index = the record's value).
// Submission 0 is always the application for a new product; a type outside the
// table reads as unknown.
std::wstring SubmissionTypeText(int number, int type);
const wchar_t* SubmissionStatusText(int status);     // null outside the table
const wchar_t* SubmissionCountryText(int country);   // null outside the table

// The images of the submissions tree (indices into the pictures of dossierui/SubmissionIcons.h).
enum SubmissionImage : int {
    SUB_IMG_FOLDER = 0,
    SUB_IMG_FOLDER_OPEN = 1,
    SUB_IMG_ARROW = 2,         // the current submission, open
    SUB_IMG_CARD = 3,          // the last submission, or the current one when closed
    SUB_IMG_CARD_LOCKED = 4,   // earlier submissions
    SUB_IMG_COUNT = 5,
};

// Rebuilds the submissions tree from _Submissions (items keep the submission's number).
void RebuildSubmissionTree();
