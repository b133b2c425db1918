// The help area in the frame: the feedback form that the Help view and the tray open.
import { registerSlot } from "../app/plugins.js";
import { FeedbackForm } from "./FeedbackForm.jsx";
import "./feedback.css";

registerSlot("FeedbackForm", FeedbackForm);
