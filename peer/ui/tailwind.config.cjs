// The dashboard's theme: an extra "xs" screen and the page's own slate palette
// (500 repeats 400 on purpose). Classes are taken from the page's markup and script.
module.exports = {
  content: [__dirname + '/src/page.html', __dirname + '/src/app.js'],
  theme: {
    extend: {
      screens: { xs: '475px' },
      colors: {
        slate: {
          50: '#f8f9fb', 100: '#e8eaef', 200: '#d4d8e0', 300: '#c5cad3', 400: '#9aa3b2',
          500: '#9aa3b2', 600: '#6b7280', 700: '#2a3142', 800: '#222633', 900: '#1a1d27', 950: '#0f1117',
        },
      },
    },
  },
  plugins: [],
};
