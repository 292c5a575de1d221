// Shown when the program was built without its front end.
const app = document.getElementById("app");
const title = document.createElement("h1");
title.textContent = "Lantrel";
const note = document.createElement("p");
note.textContent = "This build carries a placeholder page instead of the front end.";
app.append(title, note);
