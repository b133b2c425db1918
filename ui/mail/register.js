// The message helpers' styles; the Dropzone tab itself belongs to the triage area, which
// reads dropped files through openDroppedMessage.
import "./mail.css";
