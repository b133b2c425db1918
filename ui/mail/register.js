// Opening dropped message files in the Dropzone tab.
import { registerView } from "../app/plugins.js";
import { MessageDropView } from "./MessageDropView.jsx";
import "./mail.css";

registerView("dropzone", MessageDropView, { props: [] });
