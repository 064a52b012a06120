#include "core/Strings.h"

#include <array>
#include <unordered_map>

namespace ovra::Strings {

namespace {

// zh-Hant, en, ja, ko.
using Translations = std::array<std::string_view, 4>;

// Built once on first use; function-local statics are initialized safely across threads.
const std::unordered_map<std::string_view, Translations>& table() {
    static const std::unordered_map<std::string_view, Translations> entries{
        // clang-format off
        {"电脑声音", {"電腦聲音", "Computer audio", "パソコンの音声", "컴퓨터 오디오"}},  // origin label: system audio
        {"麦克风", {"麥克風", "Microphone", "マイク", "마이크"}},  // origin label: microphone
        {"AI 合成声音", {"AI 合成聲音", "AI-generated voice", "AI合成音声", "AI 합성 음성"}},  // badge of a synthetic (generated voice) row
        {"翻译中…", {"翻譯中…", "Translating…", "翻訳中…", "번역 중…"}},  // line shown while a translation is pending
        {"正在聆听…", {"正在聆聽…", "Listening…", "聞き取り中…", "듣는 중…"}},  // placeholder while listening
        {"开始同传后，字幕会显示在这里", {"開始同傳後，字幕會顯示在這裡", "Captions appear here once interpreting starts", "同時通訳を開始すると、ここに字幕が表示されます", "동시통역을 시작하면 여기에 자막이 표시됩니다"}},  // hint of the empty island
        {"重点关注", {"重點關注", "Highlight", "ハイライト", "강조"}},  // card highlight button (not highlighted)
        {"取消重点关注", {"取消重點關注", "Remove highlight", "ハイライトを解除", "강조 해제"}},  // card highlight button (highlighted)
        {Keys::statusIdle, {"未開始", "Not started", "未開始", "시작 전"}},  // status idle
        {"连接中", {"連線中", "Connecting", "接続中", "연결 중"}},  // status connecting
        {"同传中", {"同傳中", "Interpreting", "同時通訳中", "동시통역 중"}},  // status recording
        {"已暂停", {"已暫停", "Paused", "一時停止中", "일시정지됨"}},  // status paused
        {"处理中", {"處理中", "In progress", "処理中", "처리 중"}},  // status processing
        {Keys::statusFinished, {"已結束", "Ended", "終了", "종료됨"}},  // status finished
        {Keys::statusError, {"出錯了", "Error", "エラー", "오류"}},  // status error
        {"会议中", {"會議中", "In a meeting", "会議中", "회의 중"}},  // status of a live meeting
        {"原文", {"原文", "Original", "原文", "원문"}},  // display source
        {"译文", {"譯文", "Translation", "翻訳", "번역"}},  // display translation
        {"双语", {"雙語", "Bilingual", "2言語", "이중 언어"}},  // display bilingual
        {"暂停", {"暫停", "Pause", "一時停止", "일시정지"}},  // pause button
        {"继续", {"繼續", "Continue", "続ける", "계속"}},  // resume button
        {"结束", {"結束", "End", "終了", "종료"}},  // stop button
        {"确认结束", {"確認結束", "Confirm end", "終了を確認", "종료 확인"}},  // stop button, second tap pending
        {"译音", {"譯音", "Translated audio", "訳音声", "번역 음성"}},  // translated audio (toggle title)
        {"译音已开启", {"譯音已開啟", "Translated audio on", "訳音声オン", "번역 음성 켜짐"}},  // translated audio is on
        {"译音已关闭", {"譯音已關閉", "Translated audio off", "訳音声オフ", "번역 음성 꺼짐"}},  // translated audio is off
        {"关闭译音播放", {"關閉譯音播放", "Turn off translated audio", "訳音声の再生をオフ", "번역 음성 재생 끄기"}},  // turn translated audio off
        {"开启译音播放（请佩戴耳机）", {"開啟譯音播放（請佩戴耳機）", "Turn on translated audio (use headphones)", "訳音声の再生をオン（イヤホンを使用してください）", "번역 음성 재생 켜기(이어폰 착용 권장)"}},  // turn translated audio on
        {"打开主窗口", {"打開主視窗", "Open main window", "メインウインドウを開く", "메인 윈도우 열기"}},  // open main window button
        {"离开会议", {"離開會議", "Leave meeting", "会議を退出", "회의 나가기"}},  // leave meeting button
        {"离开会议（会先在主窗口确认）", {"離開會議（會先在主視窗確認）", "Leave meeting (confirm in the main window)", "会議を退出（メインウインドウで確認します）", "회의 나가기(메인 윈도우에서 확인)"}},  // leave meeting tooltip
        {"返回会议", {"返回會議", "Return to meeting", "会議に戻る", "회의로 돌아가기"}},  // return to meeting button
        {"已开麦", {"已開麥", "Microphone on", "マイクオン", "마이크 켜짐"}},  // microphone state on
        {"已闭麦", {"已閉麥", "Microphone off", "マイクオフ", "마이크 꺼짐"}},  // microphone state off
        {"全体禁言中", {"全體禁言中", "Speaking locked", "全員発言禁止中", "전체 발언 금지 중"}},  // microphone state locked
        {"已举手", {"已舉手", "Hand raised", "挙手中", "손 든 상태"}},  // microphone state requested
        {Keys::microphoneButtonOn, {"關麥", "Mic off", "マイクオフ", "마이크 끄기"}},  // microphone button when on
        {"开麦", {"開麥", "Mic on", "マイクオン", "마이크 켜기"}},  // microphone button when off
        {"举手", {"舉手", "Raise hand", "挙手", "손 들기"}},  // microphone button when locked
        {"关闭麦克风", {"關閉麥克風", "Turn microphone off", "マイクをオフ", "마이크 끄기"}},  // microphone button tooltip when on
        {"打开麦克风", {"打開麥克風", "Turn microphone on", "マイクをオン", "마이크 켜기"}},  // microphone button tooltip when off
        {"全体禁言中，举手申请发言", {"全體禁言中，舉手申請發言", "Speaking is locked. Raise your hand to ask to speak.", "全員発言禁止中です。挙手して発言を申請できます", "전체 발언 금지 중입니다. 손을 들어 발언을 요청하세요"}},  // microphone button tooltip when locked
        {"已举手，等待主持人同意", {"已舉手，等待主持人同意", "Hand raised, waiting for the host", "挙手済み、主催者の承認待ち", "손을 들었습니다. 호스트 승인 대기 중"}},  // microphone button tooltip when requested
        {"麦克风：{0}", {"麥克風：{0}", "Microphone: {0}", "マイク：{0}", "마이크: {0}"}},  // microphone text with the state label as {0}
        {"{0}，{1}", {"{0}，{1}", "{0}, {1}", "{0}、{1}", "{0}, {1}"}},  // two texts joined
        {"底部字幕会显示在这里", {"底部字幕會顯示在這裡", "Bottom captions will appear here", "下部字幕はここに表示されます", "하단 자막이 여기에 표시됩니다"}},  // subtitle preview sample
        {"已锁定，可在菜单栏 Ovra 图标或设置中解锁", {"已鎖定，可在選單列 Ovra 圖示或設定中解鎖", "Locked. Unlock from the Ovra menu bar icon or Settings", "ロックしました。メニューバーの Ovra アイコンか設定で解除できます", "잠겼습니다. 메뉴 막대의 Ovra 아이콘이나 설정에서 해제하세요"}},  // toast after locking the subtitle bar
        {"拖动调整位置，双击复位", {"拖曳調整位置，按兩下復位", "Drag to move, double-click to reset", "ドラッグで移動、ダブルクリックで元に戻す", "드래그하여 이동, 두 번 클릭하여 초기화"}},  // drag handle tooltip
        {"缩小字号", {"縮小字級", "Smaller text", "文字を小さく", "글자 작게"}},  // smaller subtitle text
        {"放大字号", {"放大字級", "Larger text", "文字を大きく", "글자 크게"}},  // larger subtitle text
        {"半透明背景", {"半透明背景", "Translucent background", "半透明の背景", "반투명 배경"}},  // translucent backdrop
        {"背景", {"背景", "Backdrop", "背景", "배경"}},  // backdrop
        {"字幕对齐：{0}", {"字幕對齊：{0}", "Caption alignment: {0}", "字幕の配置：{0}", "자막 정렬: {0}"}},  // alignment tooltip with the alignment label as {0}
        {"左对齐", {"靠左對齊", "Left", "左揃え", "왼쪽 정렬"}},  // alignment left
        {"居中", {"置中", "Center", "中央揃え", "가운데 정렬"}},  // alignment center
        {Keys::alignmentRight, {"靠右對齊", "Right", "右揃え", "오른쪽 정렬"}},  // alignment right
        {"锁定位置，不再显示控制条", {"鎖定位置，不再顯示控制列", "Lock position and hide this bar", "位置をロックしてバーを非表示", "위치를 잠그고 이 막대 숨기기"}},  // lock button tooltip
        {"关闭底部字幕", {"關閉底部字幕", "Close bottom captions", "下部字幕を閉じる", "하단 자막 닫기"}},  // close subtitles tooltip
        // clang-format on
    };
    return entries;
}

}  // namespace

std::string text(std::string_view key, UILocale locale) {
    if (locale == UILocale::zhHans) return std::string(key);
    const auto& entries = table();
    const auto it = entries.find(key);
    if (it == entries.end()) return std::string(key);
    return std::string(it->second[static_cast<size_t>(locale) - 1]);
}

std::string format(std::string_view key, UILocale locale, const std::vector<std::string>& args) {
    std::string result = text(key, locale);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string placeholder = "{" + std::to_string(i) + "}";
        std::string replaced;
        size_t from = 0;
        for (size_t at; (at = result.find(placeholder, from)) != std::string::npos;) {
            replaced.append(result, from, at - from);
            replaced += args[i];
            from = at + placeholder.size();
        }
        replaced.append(result, from, std::string::npos);
        result = std::move(replaced);
    }
    return result;
}

std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& [key, translations] : table()) out.emplace_back(key);
    return out;
}

}  // namespace ovra::Strings
