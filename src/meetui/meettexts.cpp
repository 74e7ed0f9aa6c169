#include "meetui/meettexts.h"

#include <array>
#include <mutex>
#include <set>

#include "core/texts.h"

namespace ze {

namespace {

constexpr std::array kTexts = std::to_array<MeetText>({
    // Pre-join and waiting screens
    {"Bereit zum Beitreten?", "Ready to join?"},
    {"Meeting {}", "Meeting {}"},
    {"{} · Meeting {}", "{} · Meeting {}"},
    {"Kamera startet …", "Camera is starting …"},
    {"Kamera ist aus", "Camera is off"},
    {"Mikrofon", "Microphone"},
    {"Kamera", "Camera"},
    {"Dein Name", "Your name"},
    {"Name", "Name"},
    {"Geräte werden eingelesen …", "Reading devices …"},
    {"Trete bei …", "Joining …"},
    {"Jetzt beitreten", "Join now"},
    {"Zurück", "Back"},
    {"Bitte kurz warten", "Please wait a moment"},
    {"Der Gastgeber lässt dich gleich herein.", "The host will let you in shortly."},
    {"Abbrechen", "Cancel"},
    {"Standardgerät", "System default"},
    // Side bar and chat
    {"Chat", "Chat"},
    {"Leute", "People"},
    {"Info", "Info"},
    {"Seitenleiste schließen", "Close side bar"},
    {"Noch keine Nachrichten.", "No messages yet."},
    {"{} schreibt …", "{} is typing …"},
    {"Nachricht …", "Message …"},
    {"Senden", "Send"},
    // Top bar and toolbar
    {"Einladung", "Invitation"},
    {"Einladung in die Zwischenablage", "Copy the invitation to the clipboard"},
    {"Gastgeber", "Host"},
    {"Welcher Weg gerade benutzt wird", "Which path is in use right now"},
    {"E2E: an", "E2E: on"},
    {"E2E: aus (Server sieht Medien)", "E2E: off (server sees media)"},
    {"Meeting verlassen", "Leave meeting"},
    {"Meeting für ALLE beenden", "End meeting for EVERYONE"},
    {"Alle stummschalten", "Mute everyone"},
    {"Kamera, Mikrofon und Lautsprecher umstellen", "Change camera, microphone and speaker"},
    {"Hand heben", "Raise hand"},
    {"Geteilten Bildschirm groß auf die ganze Fläche", "Shared screen large over the whole area"},
    {"Kameras rechts", "Cameras on the right"},
    {"Kameras unten", "Cameras at the bottom"},
    {"Kameras aus", "Cameras hidden"},
    {"Kleines Fenster, das oben bleibt", "Small window that stays on top"},
    {"{} jetzt steuern (Z-Elmora {})", "Control {} now (Z-Elmora {})"},
    {"Anfrage läuft – warte auf Antwort", "Request sent – waiting for an answer"},
    {"Steuerung des geteilten Bildschirms anfragen", "Ask to control the shared screen"},
    {"{} darf steuern – Freigabe zurücknehmen", "{} may control – withdraw the permission"},
    {"Teilen beenden", "Stop sharing"},
    {"Bildschirm teilen", "Share screen"},
    {"Kamera aus", "Camera off"},
    {"Kamera an", "Camera on"},
    {"Stummschaltung aufheben", "Unmute"},
    {"Stummschalten", "Mute"},
    {"Wer gerade im Raum ist", "Who is in the room right now"},
    // People, waiting room, consent
    {"{} wartet vor der Tür", "{} is waiting at the door"},
    {"{} warten vor der Tür", "{} are waiting at the door"},
    {"Alle einlassen", "Admit all"},
    {"Ansehen", "View"},
    {"Warteraum: an", "Waiting room: on"},
    {"Warteraum: aus", "Waiting room: off"},
    {"Wartet vor der Tür", "Waiting at the door"},
    {"Einlassen", "Admit"},
    {"Ablehnen", "Deny"},
    {"Im Raum ({})", "In the room ({})"},
    {"Steuern", "Control"},
    {"{} mit Z-Elmora fernsteuern", "Control {} remotely with Z-Elmora"},
    {"Stumm", "Mute"},
    {"Raus", "Remove"},
    {"{} (du)", "{} (you)"},
    {"{} möchte deinen Bildschirm steuern", "{} wants to control your screen"},
    {"Erlauben", "Allow"},
    // Shared screen and zoom
    {"Kleiner (Mausrad geht auch)", "Smaller (the mouse wheel works too)"},
    {"Vergroesserung", "Magnification"},
    {"Groesser (Mausrad geht auch)", "Larger (the mouse wheel works too)"},
    {"Woran haengt der Ausschnitt? Klicken zum Umschalten.",
     "What does the section follow? Click to switch."},
    {"eigene Maus", "own mouse"},
    {"Maus des Teilers", "sharer's mouse"},
    {"Maus des Teilers (kommt nicht an)", "sharer's mouse (not arriving)"},
    {"fest", "fixed"},
    {"unscharf", "blurry"},
    {"Der Sender ist ein aelterer Stand und kann keinen Ausschnitt liefern - vergroessert wird nur "
     "gerechnet.",
     "The sender runs an older version and cannot send a section - the magnification is only computed."},
    {"nur vergroessert", "only magnified"},
    {"Klicken: den Sender bitten, diesen Ausschnitt scharf zu schicken",
     "Click: ask the sender to send this section sharp"},
    {"scharf", "sharp"},
    {"Der Sender schickt genau diesen Ausschnitt - echte Bildpunkte. Klicken zum Abschalten.",
     "The sender sends exactly this section - real pixels. Click to switch off."},
    {"scharf (kommt)", "sharp (coming)"},
    {"Angefragt - der Sender stellt gerade um", "Requested - the sender is switching over"},
    {"ganz", "whole"},
    {"Zurueck auf das ganze Bild", "Back to the whole picture"},
    {"−", "−"},
    // Tiles and picture-in-picture
    {"Du", "You"},
    {"{} · Bildschirm", "{} · screen"},
    {"Noch niemand im Raum.", "Nobody in the room yet."},
    {"Niemand sonst da", "Nobody else here"},
    {"{} möchte steuern", "{} wants control"},
    {"Dich hier ausblenden", "Hide yourself here"},
    {"Dich hier einblenden", "Show yourself here"},
    // Share picker and settings
    {"Was möchtest du teilen?", "What do you want to share?"},
    {"GANZER BILDSCHIRM", "WHOLE SCREEN"},
    {"NUR EIN PROGRAMM", "ONE PROGRAM ONLY"},
    {"Es geht wirklich nur dieses Fenster raus – alles andere bleibt privat.",
     "Really only this window goes out – everything else stays private."},
    {"Rot umranden, was geteilt wird", "Outline what is shared in red"},
    {"Einstellungen", "Settings"},
    {"läuft: {}", "running: {}"},
    {"Lautsprecher", "Speaker"},
    {"läuft: {} → {}", "running: {} → {}"},
    {"Avatar statt Kamera", "Avatar instead of camera"},
    {"Gezeichnetes Gesicht senden (Mund folgt der Stimme)",
     "Send a drawn face (the mouth follows the voice)"},
    {"Haut", "Skin"},
    {"Haare", "Hair"},
    {"Frisur", "Hairstyle"},
    {"kurz", "short"},
    {"lang", "long"},
    {"ohne", "none"},
    {"Pony", "Fringe"},
    {"Augen", "Eyes"},
    {"Hintergrund", "Background"},
    {"Brille", "Glasses"},
    {"Bart", "Beard"},
    {"Die Lippen folgen der Lautstärke, nicht dem Wortlaut - mehr kann ohne Modell niemand.",
     "The lips follow the loudness, not the words - nobody can do more without a model."},
    {"Rauschsperre", "Noise gate"},
    {"Leises Rauschen nicht übertragen", "Do not send quiet noise"},
    {"weniger streng  ↔  strenger", "less strict  ↔  stricter"},
    {"geht raus", "going out"},
    {"gesperrt – es geht gerade nichts raus", "closed – nothing is going out right now"},
    {"Geräte neu suchen", "Search devices again"},
    {"Fertig", "Done"},
    {"Beim Wechsel setzt die Echounterdrückung kurz aus - das ist normal.",
     "The echo cancellation pauses briefly when switching - that is normal."},
    // The demo meeting's own texts
    {"Wochenbesprechung", "Weekly meeting"},
    {"direkt verbunden", "connected directly"},
    {"Gast am Handy", "Guest on the phone"},
    {"{} ist dazugekommen", "{} has joined"},
    {"Servus, ich sehe euch. Der Ton passt auch.", "Hi, I can see you. The sound is fine too."},
    {"Passt. Ich teile gleich den Bildschirm.", "Good. I'll share my screen in a moment."},
    {"Im Raum 482-913-770 - Server 1.4.2", "In room 482-913-770 - server 1.4.2"},
    {"Ton verbunden", "Sound connected"},
    {"Kamera: Integrated Webcam", "Camera: Integrated Webcam"},
    {"Ton: 1204 raus / 3611 rein · Bild: 890 raus / 2670 rein",
     "Sound: 1204 out / 3611 in · Picture: 890 out / 2670 in"},
    {"Mikrofonarray", "Microphone array"},
    {"Lautsprecher (Realtek)", "Speakers (Realtek)"},
    {"Kopfhoerer", "Headphones"},
});

std::mutex missing_mutex;
std::set<std::string, std::less<>> missing;

}  // namespace

std::span<const MeetText> meeting_texts() {
  return kTexts;
}

std::string_view mt(std::string_view de) {
  if (ui_language_english.load() != 1) return de;
  for (const MeetText& t : kTexts)
    if (t.de == de) return t.en;
  std::lock_guard lock(missing_mutex);
  missing.emplace(de);
  return de;
}

std::vector<std::string> untranslated_texts() {
  std::lock_guard lock(missing_mutex);
  return {missing.begin(), missing.end()};
}

}  // namespace ze
