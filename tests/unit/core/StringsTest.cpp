/*
 * Compares the string catalogue with an independent table of expected texts in five languages,
 * then tests what sits on top of it: placeholder formatting, locale codes and the alignment
 * labels. The Simplified Chinese text doubles as the lookup key, so a lookup that finds no entry
 * still has something to show. The rows are constant and shared by the loops in the first test;
 * the other tests carry their own small case tables. A text added to or removed from the catalogue
 * needs the same change in the rows and in the expected counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/Strings.h"
#include "core/SubtitleAlignment.h"

using namespace ovra;

namespace {

// There is no column for Simplified Chinese because the key is that text. The views point at
// string literals, which live for the whole run.
struct Row {
    std::string_view key, zhHant, en, ja, ko;
};

// Every interface text in the five languages.
const Row rows[] = {
    // clang-format off
    {"电脑声音", "電腦聲音", "Computer audio", "パソコンの音声", "컴퓨터 오디오"},
    {"麦克风", "麥克風", "Microphone", "マイク", "마이크"},
    {"AI 合成声音", "AI 合成聲音", "AI-generated voice", "AI合成音声", "AI 합성 음성"},
    {"翻译中…", "翻譯中…", "Translating…", "翻訳中…", "번역 중…"},
    {"正在聆听…", "正在聆聽…", "Listening…", "聞き取り中…", "듣는 중…"},
    {"开始同传后，字幕会显示在这里", "開始同傳後，字幕會顯示在這裡", "Captions appear here once interpreting starts", "同時通訳を開始すると、ここに字幕が表示されます", "동시통역을 시작하면 여기에 자막이 표시됩니다"},
    {"重点关注", "重點關注", "Highlight", "ハイライト", "강조"},
    {"取消重点关注", "取消重點關注", "Remove highlight", "ハイライトを解除", "강조 해제"},
    {"未开始", "未開始", "Not started", "未開始", "시작 전"},
    {"连接中", "連線中", "Connecting", "接続中", "연결 중"},
    {"同传中", "同傳中", "Interpreting", "同時通訳中", "동시통역 중"},
    {"已暂停", "已暫停", "Paused", "一時停止中", "일시정지됨"},
    {"处理中", "處理中", "In progress", "処理中", "처리 중"},
    {"已结束", "已結束", "Ended", "終了", "종료됨"},
    {"出错了", "出錯了", "Error", "エラー", "오류"},
    {"会议中", "會議中", "In a meeting", "会議中", "회의 중"},
    {"原文", "原文", "Original", "原文", "원문"},
    {"译文", "譯文", "Translation", "翻訳", "번역"},
    {"双语", "雙語", "Bilingual", "2言語", "이중 언어"},
    {"暂停", "暫停", "Pause", "一時停止", "일시정지"},
    {"继续", "繼續", "Continue", "続ける", "계속"},
    {"结束", "結束", "End", "終了", "종료"},
    {"确认结束", "確認結束", "Confirm end", "終了を確認", "종료 확인"},
    {"译音", "譯音", "Translated audio", "訳音声", "번역 음성"},
    {"译音已开启", "譯音已開啟", "Translated audio on", "訳音声オン", "번역 음성 켜짐"},
    {"译音已关闭", "譯音已關閉", "Translated audio off", "訳音声オフ", "번역 음성 꺼짐"},
    {"关闭译音播放", "關閉譯音播放", "Turn off translated audio", "訳音声の再生をオフ", "번역 음성 재생 끄기"},
    {"开启译音播放（请佩戴耳机）", "開啟譯音播放（請佩戴耳機）", "Turn on translated audio (use headphones)", "訳音声の再生をオン（イヤホンを使用してください）", "번역 음성 재생 켜기(이어폰 착용 권장)"},
    {"打开主窗口", "打開主視窗", "Open main window", "メインウインドウを開く", "메인 윈도우 열기"},
    {"离开会议", "離開會議", "Leave meeting", "会議を退出", "회의 나가기"},
    {"离开会议（会先在主窗口确认）", "離開會議（會先在主視窗確認）", "Leave meeting (confirm in the main window)", "会議を退出（メインウインドウで確認します）", "회의 나가기(메인 윈도우에서 확인)"},
    {"返回会议", "返回會議", "Return to meeting", "会議に戻る", "회의로 돌아가기"},
    {"已开麦", "已開麥", "Microphone on", "マイクオン", "마이크 켜짐"},
    {"已闭麦", "已閉麥", "Microphone off", "マイクオフ", "마이크 꺼짐"},
    {"全体禁言中", "全體禁言中", "Speaking locked", "全員発言禁止中", "전체 발언 금지 중"},
    {"已举手", "已舉手", "Hand raised", "挙手中", "손 든 상태"},
    {"关麦", "關麥", "Mic off", "マイクオフ", "마이크 끄기"},
    {"开麦", "開麥", "Mic on", "マイクオン", "마이크 켜기"},
    {"举手", "舉手", "Raise hand", "挙手", "손 들기"},
    {"关闭麦克风", "關閉麥克風", "Turn microphone off", "マイクをオフ", "마이크 끄기"},
    {"打开麦克风", "打開麥克風", "Turn microphone on", "マイクをオン", "마이크 켜기"},
    {"全体禁言中，举手申请发言", "全體禁言中，舉手申請發言", "Speaking is locked. Raise your hand to ask to speak.", "全員発言禁止中です。挙手して発言を申請できます", "전체 발언 금지 중입니다. 손을 들어 발언을 요청하세요"},
    {"已举手，等待主持人同意", "已舉手，等待主持人同意", "Hand raised, waiting for the host", "挙手済み、主催者の承認待ち", "손을 들었습니다. 호스트 승인 대기 중"},
    {"麦克风：{0}", "麥克風：{0}", "Microphone: {0}", "マイク：{0}", "마이크: {0}"},
    {"{0}，{1}", "{0}，{1}", "{0}, {1}", "{0}、{1}", "{0}, {1}"},
    {"底部字幕会显示在这里", "底部字幕會顯示在這裡", "Bottom captions will appear here", "下部字幕はここに表示されます", "하단 자막이 여기에 표시됩니다"},
    {"已锁定，可在菜单栏 Ovra 图标或设置中解锁", "已鎖定，可在選單列 Ovra 圖示或設定中解鎖", "Locked. Unlock from the Ovra menu bar icon or Settings", "ロックしました。メニューバーの Ovra アイコンか設定で解除できます", "잠겼습니다. 메뉴 막대의 Ovra 아이콘이나 설정에서 해제하세요"},
    {"拖动调整位置，双击复位", "拖曳調整位置，按兩下復位", "Drag to move, double-click to reset", "ドラッグで移動、ダブルクリックで元に戻す", "드래그하여 이동, 두 번 클릭하여 초기화"},
    {"缩小字号", "縮小字級", "Smaller text", "文字を小さく", "글자 작게"},
    {"放大字号", "放大字級", "Larger text", "文字を大きく", "글자 크게"},
    {"半透明背景", "半透明背景", "Translucent background", "半透明の背景", "반투명 배경"},
    {"背景", "背景", "Backdrop", "背景", "배경"},
    {"字幕对齐：{0}", "字幕對齊：{0}", "Caption alignment: {0}", "字幕の配置：{0}", "자막 정렬: {0}"},
    {"左对齐", "靠左對齊", "Left", "左揃え", "왼쪽 정렬"},
    {"居中", "置中", "Center", "中央揃え", "가운데 정렬"},
    {"右对齐", "靠右對齊", "Right", "右揃え", "오른쪽 정렬"},
    {"锁定位置，不再显示控制条", "鎖定位置，不再顯示控制列", "Lock position and hide this bar", "位置をロックしてバーを非表示", "위치를 잠그고 이 막대 숨기기"},
    {"关闭底部字幕", "關閉底部字幕", "Close bottom captions", "下部字幕を閉じる", "하단 자막 닫기"},
    // clang-format on
};

}  // namespace

TEST(Strings, EveryRowInEveryLanguage) {
    // The fixed count stops a row and its catalogue entry from being dropped together unnoticed.
    // Each row needs its own key: a repeated row would fill the count and leave some catalogue key
    // without a check.
    ASSERT_EQ(std::size(rows), 58u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_FALSE(row.key.empty());
        EXPECT_EQ(Strings::text(row.key, UILocale::zhHans), row.key);
        EXPECT_EQ(Strings::text(row.key, UILocale::zhHant), row.zhHant);
        EXPECT_EQ(Strings::text(row.key, UILocale::en), row.en);
        EXPECT_EQ(Strings::text(row.key, UILocale::ja), row.ja);
        EXPECT_EQ(Strings::text(row.key, UILocale::ko), row.ko);
    }
    // The loop above goes from rows to catalogue. These checks cover the other direction: with 58
    // distinct catalogue keys, and 58 distinct row keys all found among them, no catalogue entry
    // can lack a row.
    auto keys = Strings::keys();
    EXPECT_EQ(keys.size(), 58u);
    // The set folds duplicates, so a key listed twice would give 57 here even though the plain
    // size is 58.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 58u);
    for (const auto& row : rows) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), row.key), keys.end()) << row.key;
    }
}

// A missing key comes back unchanged in each locale, with no error and no empty text, and the
// empty key follows the same rule.
TEST(Strings, MissingKeyShowsItself) {
    for (const auto locale : allCases<UILocale>()) {
        EXPECT_EQ(Strings::text("不存在的文字", locale), "不存在的文字");
        EXPECT_EQ(Strings::text("", locale), "");
    }
    // The lookup is exact: a near key is missing.
    EXPECT_EQ(Strings::text("麦克风 ", UILocale::en), "麦克风 ");
}

// Arguments are substituted one index after another into the text built so far, not in one pass
// over the template. With {"x{1}", "y"} the English "{0}, {1}" first becomes "x{1}, {1}", and the
// second step then fills both places, giving "xy, y". With {"{0}", "z"} the inserted "{0}" stays,
// because index 0 has already had its turn.
TEST(Strings, FormatReplacesPlaceholdersInTurn) {
    struct Case {
        std::string_view key;
        UILocale locale;
        std::vector<std::string> args;
        std::string expected;
    };
    // A placeholder without an argument stays visible, and surplus arguments are ignored. The key
    // "{0}{0}-{2}" has no row, so the key itself serves as the template: both {0} become "q", {2}
    // becomes "s", and "r" and "t" go unused.
    const Case cases[] = {
        {"麦克风：{0}", UILocale::en, {"Microphone on"}, "Microphone: Microphone on"},
        {"麦克风：{0}", UILocale::en, {}, "Microphone: {0}"},
        {"麦克风：{0}", UILocale::zhHans, {"已开麦"}, "麦克风：已开麦"},
        {"{0}，{1}", UILocale::ja, {"a", "b"}, "a、b"},
        {"{0}，{1}", UILocale::en, {"a"}, "a, {1}"},
        {"{0}，{1}", UILocale::en, {"x{1}", "y"}, "xy, y"},
        {"{0}，{1}", UILocale::en, {"{0}", "z"}, "{0}, z"},
        {"{0}{0}-{2}", UILocale::ko, {"q", "r", "s", "t"}, "qq-s"},
        {"字幕对齐：{0}", UILocale::ko, {"가운데 정렬"}, "자막 정렬: 가운데 정렬"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Strings::format(c.key, c.locale, c.args), c.expected) << c.key;
    }
}

TEST(UILocale, CodesAreExact) {
    const std::pair<const char*, UILocale> codes[] = {{"zh-Hans", UILocale::zhHans},
                                                      {"zh-Hant", UILocale::zhHant},
                                                      {"en", UILocale::en},
                                                      {"ja", UILocale::ja},
                                                      {"ko", UILocale::ko}};
    // Both directions are checked for each pair, so a code that is written out can be read back as
    // the same locale.
    for (const auto& [code, locale] : codes) {
        EXPECT_EQ(uiLocale(code), locale);
        EXPECT_EQ(rawValue(locale), code);
    }
    // Matching is case-sensitive and whole: "zh" does not pick one of the Chinese locales, and an
    // unknown language gives no value instead of a default.
    for (const char* bad : {"EN", "zh-hans", "zh", "", "fr"})
        EXPECT_EQ(uiLocale(bad), std::nullopt);
}

TEST(SubtitleAlignment, LabelsInEveryLanguage) {
    // Without a locale, label returns the catalogue key; with one, it returns the text for that
    // locale. For Simplified Chinese the two are the same text.
    EXPECT_EQ(label(SubtitleAlignment::right), Strings::Keys::alignmentRight);
    EXPECT_EQ(label(SubtitleAlignment::left, UILocale::en), "Left");
    EXPECT_EQ(label(SubtitleAlignment::center, UILocale::zhHant), "置中");
    EXPECT_EQ(label(SubtitleAlignment::right, UILocale::ja), "右揃え");
    EXPECT_EQ(label(SubtitleAlignment::right, UILocale::zhHans), "右对齐");
}
